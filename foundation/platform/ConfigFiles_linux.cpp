// Configuration files on Linux: written to a fresh temporary file beside the target, synced,
// then renamed over it, so readers and crashes only ever see the old or the new file whole; read
// from a descriptor that is checked to be a regular file first.
#include "foundation/platform/ConfigFiles.h"

#include "foundation/platform/ConfigFilesRead.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

bool ConfigFiles::replaceFileOwnerOnly(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, 0600);
}

bool ConfigFiles::replaceFileReadable(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, 0644);
}

std::optional<std::string> ConfigFiles::readConfigText(const fs::path& file, std::size_t maxBytes, std::string& refusal)
{
    refusal.clear();
    // Without blocking: a pipe in its place opens at once, and is then refused as no file.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            refusal = "is a symbolic link, which is never followed";
        else if (errno != ENOENT)
            refusal = std::generic_category().message(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        refusal = std::generic_category().message(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        refusal = "is not a regular file";
        return std::nullopt;
    }
    return readUpTo(static_cast<std::uint64_t>(st.st_size), maxBytes, refusal,
                    [&](char* into, std::size_t length) -> std::optional<std::size_t> {
                        for (;;) {
                            const ssize_t n = ::read(fd.get(), into, length);
                            if (n >= 0)
                                return static_cast<std::size_t>(n);
                            if (errno != EINTR) {
                                refusal = std::generic_category().message(errno);
                                return std::nullopt;
                            }
                        }
                    });
}
