#pragma once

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
