#include "foundation/platform/Environment.h"

#include <cstdlib>

std::optional<std::string> envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> envNonEmpty(const char* name)
{
    std::optional<std::string> value = envValue(name);
    return value && !value->empty() ? value : std::nullopt;
}
