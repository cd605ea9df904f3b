#pragma once
// What the head of a log line needs from the operating system.

#include <cstdint>
#include <ctime>

// The current local time; false when the conversion failed.
bool localTimeNow(std::tm& out);

// The calling thread's identifier as the operating system knows it.
std::uint64_t currentThreadId();
