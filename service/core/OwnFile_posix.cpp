/*
 * Implements OwnFile with POSIX calls on the file's folder. read opens the file without following
 * a link or blocking, accepts only a regular file owned by the effective user, with one name and
 * no group or other write bit, and returns up to maxBytes of its text with its modification time.
 * write puts the text in a temporary file in the same folder, flushes it, renames it over the
 * name, then flushes the folder. remove unlinks the file and flushes the folder. Failures come
 * back as Found kinds, or as false with the error text in *error.
 */
#include "service/core/OwnFile.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace OwnFile {

namespace {

std::string errorText(int err) { return std::generic_category().message(err); }

// written stays 0 where no stat was taken, as when open or fstat fails, so the write time reads as
// unknown.
Found found(Found::Kind kind, std::string problem, std::int64_t written = 0)
{
    Found f;
    f.kind = kind;
    f.problem = std::move(problem);
    f.written = written;
    return f;
}

ScopedFd openFolder(const fs::path& file)
{
    return ScopedFd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

Found read(const fs::path& file, std::size_t maxBytes)
{
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, reported as Foreign; O_NONBLOCK
    // keeps the open from waiting on a FIFO before S_ISREG rejects it.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return {};
    if (!fd && errno == ELOOP)
        return found(Found::Kind::Foreign, "it is a symbolic link");
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return found(Found::Kind::Unreadable, "cannot read it: " + errorText(errno));
    if (!S_ISREG(st.st_mode))
        return found(Found::Kind::Foreign, "it is no regular file");
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1)
        return found(Found::Kind::Foreign,
                     "it is not the service's own: another owner, writable by others, or another name for it");
    // A file over maxBytes is reported Unreadable rather than cut short, and keeps its write time;
    // with maxBytes 4096, a file of 4097 bytes is refused.
    if (st.st_size > static_cast<off_t>(maxBytes))
        return found(Found::Kind::Unreadable, "it holds more than " + std::to_string(maxBytes) + " bytes", st.st_mtime);
    std::string text(maxBytes + 1, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0)
        return found(Found::Kind::Unreadable, "cannot read it: " + errorText(errno), st.st_mtime);
    text.resize(static_cast<std::size_t>(n));
    Found f = found(Found::Kind::Read, {}, st.st_mtime);
    f.text = std::move(text);
    return f;
}

bool write(const fs::path& file, const std::string& text, std::string* error)
{
    const ScopedFd dir = openFolder(file);
    // The temporary name lies in the same folder as the file, so renameat can replace the file in
    // one step.
    const std::string fresh = "." + file.filename().string() + ".new";
    const std::string name = file.filename().string();
    if (!dir) {
        *error = errorText(errno);
        return false;
    }
    ::unlinkat(dir.get(), fresh.c_str(), 0); // left by a write cut short
    ScopedFd out(
        ::openat(dir.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    bool written = static_cast<bool>(out);
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as a full disk, which gives *error a meaningful text
        // and also ends the loop.
        if (n == 0)
            errno = ENOSPC;
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    // Each step runs only if the steps before it succeeded. Flushing the file before the rename,
    // and the folder after it, means a crash cannot leave the name on partly written data.
    written = written && ::fsync(out.get()) == 0 &&
              ::renameat(dir.get(), fresh.c_str(), dir.get(), name.c_str()) == 0 && ::fsync(dir.get()) == 0;
    if (written)
        return true;
    *error = errorText(errno);
    ::unlinkat(dir.get(), fresh.c_str(), 0);
    return false;
}

bool remove(const fs::path& file, std::string* error)
{
    const ScopedFd dir = openFolder(file);
    // A missing folder means there is no file to remove, and an unlink that finds no file counts
    // as removed too; the folder is still flushed so that the removal lasts.
    if (!dir && errno == ENOENT)
        return true;
    if (!dir || (::unlinkat(dir.get(), file.filename().c_str(), 0) != 0 && errno != ENOENT) ||
        ::fsync(dir.get()) != 0) {
        *error = errorText(errno);
        return false;
    }
    return true;
}

} // namespace OwnFile
