#pragma once
// Single steps on entries of folders of the service's own, each one call of the system's.

#include <filesystem>
#include <system_error>

// Makes the folder `folder`, open to its owner alone. std::errc::file_exists when something
// has that name already: never a folder that was there before.
std::error_code makePrivateFolder(const std::filesystem::path& folder);

// Renames `from` to `to` unless `to` is taken (std::errc::file_exists then), never following
// either name; also an error where the file system cannot rename without replacing.
std::error_code renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
