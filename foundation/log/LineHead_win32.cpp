/*
 * Windows answers for a log line's head: local time and the system's thread identifier.
 */
#include "foundation/log/LineHead.h"

#include <windows.h>

bool localTimeNow(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    // The Windows form takes the result first and returns zero on success.
    return ::localtime_s(&out, &now) == 0;
}

std::uint64_t currentThreadId() { return ::GetCurrentThreadId(); }
