#pragma once

#include <string>
#include <vector>

// Copies the user's proxy environment to the service: an installed helper, run elevated through
// pkexec, writes it into a drop-in of the service's unit and restarts the service.
namespace ProxyCopy {

inline constexpr const char* HELPER_NAME = "CopyProxyCfg";

// The helper's arguments: NAME=value for each proxy variable set in this process's environment.
// A value with a line break is left out (and logged): it could forge a line of the drop-in.
std::vector<std::string> proxyArguments();
// False when the helper could not be started.
bool runElevated();

} // namespace ProxyCopy
