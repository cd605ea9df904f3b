#pragma once

#include "common/settings/Settings.h"

#include <string>
#include <vector>

// The keys that decide where the service takes data from and sends it to: the folders, the sites,
// the proxy, the mail server, the account and its key, and who may reach the service and change
// it. A client on another machine may never change them.
// Returns those whose value differs between the two configurations, in a fixed order.
std::vector<std::string> changedDataRouteKeys(const Settings& received, const Settings& saved);
