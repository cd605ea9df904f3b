#pragma once

#include <optional>
#include <string>

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> envValue(const char* name);

// The value of an environment variable that is set and not empty; nothing otherwise.
// Settings made through the environment use this: an empty value means "not given".
std::optional<std::string> envNonEmpty(const char* name);

// %NAME% replaced from the process environment; unknown names stay as written.
std::string expandEnvVars(const std::string& text);
