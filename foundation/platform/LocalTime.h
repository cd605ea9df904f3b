#pragma once

#include <ctime>
#include <optional>

// The calendar time of `t` in this machine's time zone; nothing when it has none (out of range).
// Safe on any thread, unlike std::localtime.
std::optional<std::tm> localTime(std::time_t t);
