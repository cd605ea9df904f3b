#pragma once
// The folders of this system that hold other people's things, which the service, running with
// every right, never takes as a folder of its own.

#include <filesystem>
#include <span>
#include <string_view>

// The trees of the system's own, by the name of their top folder (below a root); a name ending in
// '*' stands for every name it begins. Nothing in them is the service's to fill or empty.
std::span<const std::string_view> systemTreeNames();

// Folders shared by everyone: never a folder of the service's own, though folders below them
// may be.
std::span<const std::filesystem::path> sharedFolders();
