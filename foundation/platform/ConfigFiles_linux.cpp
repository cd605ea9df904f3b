// Configuration files on Linux: written to a fresh temporary file beside the target, synced,
// then renamed over it, so readers and crashes only ever see the old or the new file whole.
#include "foundation/platform/Platform.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool replaceFile(const fs::path& file, const std::string& bytes, mode_t mode)
{
    // mkostemp gives every save a name of its own, created 0600.
    std::string temp = fs::path(file).concat(".new-XXXXXX").string();
    ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    bool written = mode == 0600 || ::fchmod(fd.get(), mode) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

bool Platform::replaceFileOwnerOnly(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, 0600);
}

bool Platform::replaceFileReadable(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, 0644);
}
