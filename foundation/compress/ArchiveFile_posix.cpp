/*
 * Backs ArchiveFile with one POSIX descriptor held in a ScopedFd: open() makes it, positioned
 * pread and pwrite loops move bytes without a shared file offset, and close() gives it up early so
 * its answer can be reported.
 */
#include "foundation/compress/ArchiveFile.h"

#include "foundation/ScopedFd_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Compress {

// Owns the descriptor; destroying it closes the file unless close() has released it already.
struct ArchiveFile::Handle {
    ScopedFd fd;
};

ArchiveFile::ArchiveFile(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}

ArchiveFile::~ArchiveFile() = default;

std::unique_ptr<ArchiveFile> ArchiveFile::open(const std::filesystem::path& path)
{
    // O_CLOEXEC keeps the descriptor out of child processes; the 0666 mode is still narrowed by
    // the umask.
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return nullptr;
    struct stat st {};
    // A folder or a device is no archive.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    return std::unique_ptr<ArchiveFile>(new ArchiveFile(std::make_unique<Handle>(Handle{std::move(fd)})));
}

bool ArchiveFile::size(std::uint64_t& bytes) const
{
    struct stat st {};
    if (::fstat(m_handle->fd.get(), &st) != 0)
        return false;
    bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool ArchiveFile::readAt(std::uint64_t offset, void* bytes, std::size_t length) const
{
    auto* at = static_cast<char*>(bytes);
    while (length) {
        // pread may return fewer bytes than asked, so the loop advances buffer, offset and
        // remaining length by what came; zero means the file ended early.
        const ssize_t got = ::pread(m_handle->fd.get(), at, length, static_cast<off_t>(offset));
        // Interrupted before any byte moved: the same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ArchiveFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length)
{
    const auto* at = static_cast<const char*>(bytes);
    while (length) {
        const ssize_t put = ::pwrite(m_handle->fd.get(), at, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        offset += static_cast<std::uint64_t>(put);
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

bool ArchiveFile::resize(std::uint64_t bytes)
{
    return ::ftruncate(m_handle->fd.get(), static_cast<off_t>(bytes)) == 0;
}

bool ArchiveFile::close()
{
    // A descriptor is gone after close() whatever it answers, EINTR included.
    return ::close(m_handle->fd.release()) == 0;
}

} // namespace Compress
