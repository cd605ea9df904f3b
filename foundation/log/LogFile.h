#pragma once
// The log's file as the operating system opens it.

#include <filesystem>
#include <memory>
#include <streambuf>

// The log file opened for appending, never through a symbolic link, readable by its owner and
// group only (a root program's group: the administrators', where the machine has that group);
// null when it cannot be opened.
std::unique_ptr<std::streambuf> openLogFileForAppend(const std::filesystem::path& file);
// Gives an existing log file (a rotated one, say) the same owner group and mode; a missing one
// is fine.
void restrictLogFile(const std::filesystem::path& file);
