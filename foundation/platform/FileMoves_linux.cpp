// "Is anybody else using this file?" on Linux: a write lease, or a look through /proc.
#include "foundation/platform/FileMoves.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/platform/EntriesAt_posix.h"
#include "foundation/platform/ItemTree.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Looks through every process's descriptors for the same file; used where no lease can be had.
bool openedByAnotherProcess(const struct stat& file)
{
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == self)
            continue;
        std::error_code fdError;
        for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
                return true;
        }
    }
    return false;
}

std::atomic<bool> g_skipLeases = false;

} // namespace

void FileMoves::skipLeasesInUseCheck(bool skip) { g_skipLeases = skip; }

FileMoves::PathLook FileMoves::lookAt(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode))
        return {PathLook::Folder};
    if (S_ISREG(st.st_mode))
        return {PathLook::File, static_cast<std::uint64_t>(st.st_size)};
    return {PathLook::Other};
}

std::optional<std::chrono::system_clock::time_point> FileMoves::keptSince(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

int FileMoves::tryExclusiveAccess(const fs::path& item, fs::path& busy)
{
    return askEveryFile(
        item,
        [](int fd) {
            // A write lease is granted only while no other descriptor has the file open.
            if (!g_skipLeases && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
                return 0;
            }
            if (!g_skipLeases && (errno == EAGAIN || errno == EBUSY))
                return errno;
            // Not the owner, no CAP_LEASE, or a file system without leases.
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return errno;
            return openedByAnotherProcess(st) ? EBUSY : 0;
        },
        busy);
}

void FileMoves::chkCreatePrivateDir(const fs::path& p)
{
    chkCreateDirPerms(p);
    const ScopedFd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0)
        throw fs::filesystem_error("Cannot open the folder", p, std::error_code(errno, std::generic_category()));
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(dir.get(), ::geteuid(), ::getegid()) != 0)
        throw fs::filesystem_error("Cannot take over the folder", p, std::error_code(errno, std::generic_category()));
    if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.get(), S_IRWXU) != 0)
        throw fs::filesystem_error("Cannot make the folder private", p,
                                   std::error_code(errno, std::generic_category()));
}
