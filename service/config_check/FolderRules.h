#pragma once

#include "common/settings/Settings.h"

#include <string>

// The folders of a configuration as the service (root) may take them: each absolute and not the
// root folder, and none of Incoming, Outgoing and Backup equal to or inside another; the service
// empties Incoming and Outgoing on "delete all" and moves items between the three.
// Returns what is wrong, or nothing.
std::string folderLayoutProblem(const Settings& s);
