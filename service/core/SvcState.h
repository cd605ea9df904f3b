#pragma once

#include <cstdint>

// The service's states. Requests only ever raise the state; the main loop lowers it again.
enum class SvcState : std::int32_t {
    Running = 0,
    Reconfigurating = 1,
    Pausing = 2,
    Cleaning = 3,
    Resuming = 4,
    ShuttingDown = 5,
};

inline const char* svcStateName(SvcState state)
{
    switch (state) {
    case SvcState::Running:
        return "running";
    case SvcState::Reconfigurating:
        return "reconfigurating";
    case SvcState::Pausing:
        return "pausing";
    case SvcState::Cleaning:
        return "cleaning";
    case SvcState::Resuming:
        return "resuming";
    case SvcState::ShuttingDown:
        return "shutting down";
    }
    return "INVALID STATE";
}
