#pragma once
// For POSIX implementation files only: folders walked and emptied through their descriptors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

// Deeper trees than this are left for a person to look at rather than using up descriptors.
constexpr int MAX_TREE_DEPTH = 128;

// The names in the folder open at `dirFd`, without "." and ".."; `ec` set when it cannot be read.
std::vector<std::string> entryNames(int dirFd, std::error_code& ec);

// Removes everything inside the folder open at `dirFd`, through descriptors and never through a
// link; goes on past failures, `ec` holds the first. Returns how many entries went.
std::uintmax_t removeEntriesInsideAt(int dirFd, std::error_code& ec);
// Removes the entry `name` of the folder open at `dirFd` as removeEntriesInsideAt does, a folder
// with all it holds; a link is removed itself. A missing entry is no failure.
std::uintmax_t removeEntryAt(int dirFd, const std::string& name, std::error_code& ec);

// Asks `check` about every regular file of the item at `root` (the item itself when it is a
// file), each opened from its folder's descriptor as ItemFile opens files: never through a link,
// never blocking, never a pipe or a device. Returns the first non-zero answer, with that file's
// path in `which`; an errno value when the item cannot be walked.
int askEveryFile(const std::filesystem::path& root, const std::function<int(int fd)>& check,
                 std::filesystem::path& which);
