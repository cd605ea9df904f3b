#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The Outgoing folders that may hold items: the one the last run used first, then earlier ones
// (the folder was changed by a save, a reload or the server) whose items could not all be moved
// yet. Kept in the product folder, so that no restart leaves items behind in a folder the
// configuration no longer names.
namespace OutgoingFolders {

// The file beside the service's configuration file.
std::filesystem::path file();

// The folders the file names, in its order; none when there is no file. A file that is not the
// service's own, or does not read as such a list, is logged and names none.
std::vector<std::filesystem::path> read(const std::filesystem::path& file);
// False, with why in *error, when it could not be written whole; nothing is left half-written.
bool write(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders, std::string* error);

// Moves every item of the earlier Outgoing `from` into `to`, the one in use, through the safe
// moves (across file systems too), each with the outcome the server gave it. What a crash left
// half-done in `from` (a packing, a session folder) is finished first. An item that cannot be
// moved (its name taken in `to`, a full or read-only disk) stays and is logged; `goOn` false
// stops the moves. Returns the items left in `from`; throws std::filesystem::filesystem_error
// when `from` cannot be listed.
std::vector<std::filesystem::path> moveItems(const std::filesystem::path& from, const std::filesystem::path& to,
                                             const std::function<bool()>& goOn);

} // namespace OutgoingFolders
