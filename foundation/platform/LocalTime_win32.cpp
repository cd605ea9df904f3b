/*
 * Converts a time_t to local calendar time, or nothing when localtime_s fails.
 */
#include "foundation/platform/LocalTime.h"

std::optional<std::tm> localTime(std::time_t t)
{
    std::tm local{};
    if (::localtime_s(&local, &t) != 0)
        return std::nullopt;
    return local;
}
