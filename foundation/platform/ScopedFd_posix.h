#pragma once
// Moved to foundation/ScopedFd_posix.h; this name goes once nothing includes it any more.
#include "foundation/ScopedFd_posix.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>
