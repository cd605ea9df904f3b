// Emptying and removing through descriptors: every entry is reached from its parent's descriptor
// and opened without following links, so a link (or a folder swapped for one meanwhile) is removed
// itself and whatever it points to stays untouched. Only the service's own folders are reached by
// path; nothing below them is.
#include "foundation/platform/FileMoves.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/platform/EntriesAt_posix.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

std::vector<std::string> entryNames(int dirFd, std::error_code& ec)
{
    std::vector<std::string> names;
    ScopedFd listFd(::dup(dirFd));
    DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
    if (dir == nullptr) {
        ec.assign(errno, std::generic_category());
        return names;
    }
    listFd.release(); // the listing owns it now
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

// Removes what `dirFd` holds; counts what it removed, remembers the first failure and goes on.
void removeInside(int dirFd, int depth, std::uintmax_t& removed, std::error_code& ec)
{
    std::error_code listError;
    for (const std::string& name : entryNames(dirFd, listError)) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            const ScopedFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                if (!ec)
                    ec.assign(errno, std::generic_category());
                continue;
            }
            if (depth >= MAX_TREE_DEPTH) {
                if (!ec)
                    ec = std::make_error_code(std::errc::filename_too_long);
                continue;
            }
            removeInside(sub.get(), depth + 1, removed, ec);
        }
        if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
            ++removed;
        else if (!ec)
            ec.assign(errno, std::generic_category());
    }
    if (listError && !ec)
        ec = listError;
}

} // namespace

std::uintmax_t removeEntriesInsideAt(int dirFd, std::error_code& ec)
{
    ec.clear();
    std::uintmax_t removed = 0;
    removeInside(dirFd, 0, removed, ec);
    return removed;
}

std::uintmax_t removeEntryAt(int dirFd, const std::string& name, std::error_code& ec)
{
    ec.clear();
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            ec.assign(errno, std::generic_category());
        return 0;
    }
    std::uintmax_t removed = 0;
    if (S_ISDIR(st.st_mode)) {
        const ScopedFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            ec.assign(errno, std::generic_category());
            return 0;
        }
        removeInside(sub.get(), 1, removed, ec);
        if (ec)
            return removed;
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
        ++removed;
    else if (errno != ENOENT)
        ec.assign(errno, std::generic_category());
    return removed;
}

std::uintmax_t FileMoves::removeEntriesInside(const path& folder, std::error_code& ec)
{
    ec.clear();
    const ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT)
            ec.assign(errno, std::generic_category());
        return 0;
    }
    return removeEntriesInsideAt(dir.get(), ec);
}

std::uintmax_t FileMoves::removeTree(const path& p, std::error_code& ec)
{
    ec.clear();
    const path parent = p.has_parent_path() ? p.parent_path() : path(".");
    const ScopedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT)
            ec.assign(errno, std::generic_category());
        return 0;
    }
    return removeEntryAt(dir.get(), p.filename().string(), ec);
}
