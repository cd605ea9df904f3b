#pragma once

#include <string_view>

// Every step that changes an item on disk has a name, said just before the step is taken. A crash
// may come between any two of them, and whatever the steps before it left must be finished or
// removed at the next start; naming them lets a test stop the service at each one in turn.
//
// With $CORVANE_STOP_AT_DISK_STEP set to N, the service logs every step ("Disk step K: NAME") and
// kills itself (SIGKILL, as a crash would) just before the Nth; 0 only logs them. Unset, a step
// costs one test of a flag.
namespace DiskSteps {

void step(std::string_view name);

} // namespace DiskSteps
