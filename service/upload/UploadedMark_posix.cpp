// The mark is written to a fresh temporary name beside it, synced, renamed into place, and the
// folder synced: after a crash or a power cut the mark is there whole or not at all.
#include "service/upload/UploadedMark.h"

#include "foundation/platform/Platform.h"
#include "foundation/platform/ScopedFd_posix.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace UploadedMark {

void writeDurably(const fs::path& file, const std::string& bytes)
{
    // The path in the message is escaped: it holds an item's name.
    auto fail = [&](const char* what) {
        const std::error_code error(errno, std::system_category());
        throw std::runtime_error(std::string(what) + " " + logQuoted(file) + ": " + error.message());
    };
    std::string temp = fs::path(file).concat(".new-XXXXXX").string();
    ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        fail("Cannot create the upload mark");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::unlink(temp.c_str());
            errno = error;
            fail("Cannot write the upload mark");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        fail("Cannot store the upload mark");
    }
    const ScopedFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0)
        fail("Cannot sync the folder of the upload mark");
}

} // namespace UploadedMark
