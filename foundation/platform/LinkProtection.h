#pragma once

#include <filesystem>
#include <string>

// A folder other users can write (a shared Incoming) is safe for the service, which runs as root,
// only while the kernel keeps users from linking to files they cannot write
// (fs.protected_hardlinks) and from planting links that others follow in sticky folders
// (fs.protected_symlinks).
//
// Whether users other than the service's may write in the folder (by its mode or as its owner).
bool isSharedFolder(const std::filesystem::path& folder);

// Why the folder must not be used now, or "" when it may: it is not shared, or both protections
// are 1. A setting that cannot be read counts as off. The settings are read from
// $CORVANE_PROC_SYS/fs when that is set (for tests), else from /proc/sys/fs.
std::string sharedFolderRisk(const std::filesystem::path& folder);
