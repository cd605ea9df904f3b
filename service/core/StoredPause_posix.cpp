/*
 * Keeps an administrator's pause in a file beside the configuration, using POSIX calls directly.
 * read opens the file without following a link or blocking, requires a regular file of this user
 * with one name and no group or other write bit, bounds its size and parses a strict JSON object.
 * write goes through a temporary file in the same folder that is flushed, renamed over the name,
 * and followed by a flush of the folder. remove unlinks the file and flushes the folder. Each read
 * ends in one of the four Found kinds.
 */
#include "service/core/StoredPause.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/json/Json.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace StoredPause {

namespace {

constexpr std::size_t MAX_FILE_BYTES = 4096;
constexpr std::size_t MAX_BY_BYTES = 512;

std::string errorText(int err) { return std::generic_category().message(err); }

Found damaged(std::string problem, std::int64_t written)
{
    Found found;
    found.kind = Found::Kind::Damaged;
    found.record.since = written;
    found.problem = std::move(problem);
    return found;
}

Found foreign(std::string problem)
{
    Found found;
    found.kind = Found::Kind::Foreign;
    found.problem = std::move(problem);
    return found;
}

ScopedFd openFolder(const fs::path& file)
{
    return ScopedFd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

fs::path file() { return ProductPaths::defCfgPath().parent_path() / "CVZuziSvcPause.json"; }

Found read(const fs::path& file)
{
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, reported as Foreign; O_NONBLOCK
    // keeps the open from waiting on a FIFO before S_ISREG rejects it.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return {};
    if (!fd && errno == ELOOP)
        return foreign("it is a symbolic link");
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return damaged("cannot read it: " + errorText(errno), 0);
    if (!S_ISREG(st.st_mode))
        return foreign("it is no regular file");
    // A link count other than 1 means the file has another name, such as a hard link elsewhere, so
    // it is not taken as the service's own.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1)
        return foreign("it is not the service's own: another owner, writable by others, or another name for it");
    if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES))
        return damaged("it holds more than " + std::to_string(MAX_FILE_BYTES) + " bytes", st.st_mtime);
    // A single read takes up to MAX_FILE_BYTES + 1 bytes, and text is then cut to what was read.
    std::string text(MAX_FILE_BYTES + 1, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0)
        return damaged("cannot read it: " + errorText(errno), st.st_mtime);
    text.resize(static_cast<std::size_t>(n));
    json::Object o;
    try {
        o = json::strToObject(text);
    } catch (const std::exception& e) {
        return damaged(std::string("no JSON object: ") + e.what(), st.st_mtime);
    }
    const json::Value since = o.get("since");
    const json::Value by = o.get("by");
    // The object must have exactly two keys: since a positive integer, and by a UTF-8 string of at
    // most MAX_BY_BYTES bytes. Anything else is Damaged, with the file's time.
    if (o.size() != 2 || !since.isInteger() || since.intOrZero() <= 0 || !by.isString() ||
        by.strOrEmpty().size() > MAX_BY_BYTES || !isUtf8(by.strOrEmpty()))
        return damaged("not {\"since\": SECONDS, \"by\": TEXT}", st.st_mtime);
    Found found;
    found.kind = Found::Kind::Pause;
    found.record = {since.intOrZero(), by.strOrEmpty()};
    return found;
}

bool write(const fs::path& file, const Record& record, std::string* error)
{
    json::Object o;
    // by is cut to MAX_BY_BYTES, the length read accepts, so a long client name does not make the
    // pause read back as Damaged.
    o.set("since", static_cast<long long>(record.since)).set("by", cutUtf8(record.by, MAX_BY_BYTES));
    const std::string text = o.toText(true) + "\n";
    const ScopedFd dir = openFolder(file);
    // The temporary name lies in the same folder, so renameat replaces the file in one step, and a
    // reader sees either the old content or the new.
    const std::string fresh = "." + file.filename().string() + ".new";
    const std::string name = file.filename().string();
    if (!dir) {
        *error = errorText(errno);
        return false;
    }
    ::unlinkat(dir.get(), fresh.c_str(), 0); // left by a write cut short
    // O_EXCL with O_NOFOLLOW fails if something appeared at the temporary name after the unlink,
    // instead of writing through it. Mode 0600 leaves the file to its owner alone.
    ScopedFd out(
        ::openat(dir.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    bool written = static_cast<bool>(out);
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
        // An interrupted write is tried again, and a zero-byte write is taken as a full disk,
        // which ends the loop. For example, 100 bytes written as 60 and then 40 end with done at
        // 100.
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    // Each step runs only if the steps before it succeeded. The fsync of the file before renameat
    // keeps the name off unflushed content, and the fsync of the folder after it makes the rename
    // itself last.
    written = written && ::fsync(out.get()) == 0 &&
              ::renameat(dir.get(), fresh.c_str(), dir.get(), name.c_str()) == 0 && ::fsync(dir.get()) == 0;
    // On failure, errno still holds the failing call's code when *error is set, before the cleanup
    // unlinkat removes the temporary file.
    if (written)
        return true;
    *error = errorText(errno);
    ::unlinkat(dir.get(), fresh.c_str(), 0);
    return false;
}

bool remove(const fs::path& file, std::string* error)
{
    const ScopedFd dir = openFolder(file);
    // A missing folder, or an unlink that finds no file, counts as removed; the folder is still
    // flushed so that a removal lasts.
    if (!dir && errno == ENOENT)
        return true;
    if (!dir || (::unlinkat(dir.get(), file.filename().c_str(), 0) != 0 && errno != ENOENT) ||
        ::fsync(dir.get()) != 0) {
        *error = errorText(errno);
        return false;
    }
    return true;
}

} // namespace StoredPause
