#pragma once

#include "common/settings/Settings.h"

#include <string>

// The folders of a configuration as the service (root) may take them: each absolute and not the
// root folder, none in a system tree nor one of the shared folders (SystemFolders.h; on Linux
// /bin /boot /dev /etc /lib* /proc /sbin /sys /usr, and / /home /root /run /tmp /var /var/lib) or
// the product folder itself (folders below those are fine), also when reached through a link; and none of Incoming, Outgoing and
// Backup equal to or inside another. The service empties Incoming and Outgoing on "delete all"
// and moves items between the three. A metrics file, where one is set, is named as the collector
// reads it (absolute, ending in ".prom") and lies in no system tree.
// Returns what is wrong, or nothing.
std::string folderLayoutProblem(const Settings& s);
