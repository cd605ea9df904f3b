#pragma once

#include "common/settings/Settings.h"

#include <filesystem>
#include <optional>
#include <string>

// Writes, reads back and removes a small file to prove what the service may do in a folder.
struct FolderProbeFailure {
    enum Step { Create, Write, Open, Read, Delete } step;
    std::string details; // the system's description; empty when it gave none
};

// The file is made anew (a leftover regular file of an earlier probe is replaced), never through
// a symbolic link nor over anything else that holds the name, which stays as it was.
std::optional<FolderProbeFailure> probeFolder(const std::filesystem::path& file, const std::string& content);

// Makes the folders of settings under test that are missing (unless `make` is false: then a missing
// folder is left missing), as the service makes its own (Outgoing its alone, mode 0700). A folder
// that exists is left as it is: its owner and mode are never changed, as the settings may never be
// saved and the folder may be anybody's. False, with the reason in *error, when a folder is missing
// from the settings, is not a folder or cannot be made.
bool prepareTestedFolders(const Settings& s, bool make, std::string* error);
