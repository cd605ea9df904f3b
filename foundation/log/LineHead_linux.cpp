#include "foundation/log/LineHead.h"

#include <unistd.h>

bool localTimeNow(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    return localtime_r(&now, &out) != nullptr;
}

std::uint64_t currentThreadId()
{
    // Asked of the system once per thread.
    thread_local const auto id = static_cast<std::uint64_t>(::gettid());
    return id;
}
