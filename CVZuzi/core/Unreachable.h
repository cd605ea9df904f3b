#pragma once

#include "foundation/ipc/SvcProxy.h"

#include <string>

// How every client says that the service could not be reached, and why: "cannot reach the service
// at ADDRESS: ERROR", ERROR being the connection's own account (connection refused, host not
// found, timed out, ...). An empty ERROR is said as such rather than left blank.
std::string unreachableText(const Ipc::SvcProxy::HostPort& address, const std::string& error);
// The same when the local socket at `socketPath` was tried before ADDRESS: "cannot reach the
// service: tried the local socket PATH (SOCKET ERROR), then ADDRESS (ERROR)".
std::string unreachableText(const std::string& socketPath, const std::string& socketError,
                            const Ipc::SvcProxy::HostPort& address, const std::string& error);
// ERROR alone, as unreachableText() words it: for a line too short for the address.
std::string unreachableReason(const std::string& error);
