#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

// Files and folders: looks at paths, copies and moves that never leave a half-made item behind,
// moves of items nobody else is using, and removals that never follow a link.
namespace FileMoves {

using path = std::filesystem::path;

// One look at a path, never through a link: what stands there and, for a file, its size.
// A path that cannot be looked at (gone, or not searchable) is Missing.
struct PathLook {
    enum Kind { Missing, File, Folder, Other } kind = Missing;
    std::uint64_t size = 0;
};
PathLook lookAt(const path& p);
// When the entry was last put where it is, by the system's own clock: never a time its
// writer chose (as a modification time is). On Linux the inode's change time, which a move
// sets; nothing when it cannot be looked at.
std::optional<std::chrono::system_clock::time_point> keptSince(const path& p);
// Makes the folder (and its parents) where missing; throws when it cannot.
void chkCreateDirPerms(const path& p);
// As chkCreateDirPerms, then the folder is this process's user's alone (mode 0700): nobody
// else may reach what lies in it.
void chkCreatePrivateDir(const path& p);
// Copies a file, or a folder's tree as it is, into the new `to`: links are never followed,
// pipes, sockets and devices never opened, and files with another name elsewhere (hard
// links) never read; each entry left out is logged. `goOn`, when set, is asked after every
// megabyte: false stops the copy. Throws std::filesystem::filesystem_error, leaving what it
// made.
void copy(const path& from, const path& to, const std::function<bool()>& goOn = {});
// Renames; across file systems copies under a hidden name, gives the copy its name once whole
// and then removes the original, all through descriptors (see moveItemAcross in ItemTree.h).
// A copy that fails or is stopped (see copy()) is removed again and the original stays.
// `failure`, when given, is set to why the move failed (a full or read-only disk).
bool move(const path& from, const path& to, const std::function<bool()>& goOn = {}, std::error_code* failure = nullptr);
// Moves a file only when no other process has it open; a folder only when no other process has
// a file in it open and the target is free. `failure` is set only when the move itself failed,
// not when the item is in use or the target taken.
bool lockAndMovePath(const path& from, const path& to, const std::function<bool()>& goOn = {},
                     std::error_code* failure = nullptr);
// For tests: the in-use check takes the way it takes where the OS grants no lease.
void skipLeasesInUseCheck(bool skip);
// 0 when every file of the item (a file or a folder) can be had exclusively (nobody else has
// it open), else an OS error code and the file in `busy`. Files are reached through
// descriptors only (askEveryFile in ItemTree.h).
int tryExclusiveAccess(const path& item, path& busy);
// Removes every entry inside the folder, never the folder itself, and never follows a link
// inside it (a link is removed, not what it points to). A missing folder is empty. Goes on
// past failures; `ec` holds the first. Returns how many entries went, nested ones included.
std::uintmax_t removeEntriesInside(const path& folder, std::error_code& ec);
// Removes the file, link or folder `p` (with all it holds) the same way: only its parent, a
// folder of the service's own, is reached by path; `p` itself is never followed. A missing
// `p` is no failure. Returns how many entries went.
std::uintmax_t removeTree(const path& p, std::error_code& ec);

} // namespace FileMoves
