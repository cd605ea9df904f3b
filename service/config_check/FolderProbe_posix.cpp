#include "service/config_check/FolderProbe.h"

#include "foundation/platform/ScopedFd_posix.h"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FolderProbeFailure failed(FolderProbeFailure::Step step, int err)
{
    // Probes run on several threads at once: the category's text is safe there, strerror is not.
    return {step, err != 0 ? std::generic_category().message(err) : std::string()};
}

} // namespace

std::optional<FolderProbeFailure> probeFolder(const std::filesystem::path& file, const std::string& content)
{
    using Step = FolderProbeFailure::Step;
    const char* name = file.c_str();
    struct stat st {};
    if (::lstat(name, &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(name); // left by a probe that was cut short; unlink never follows a link
    ScopedFd out(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return failed(Step::Create, errno);
    // Past this point the file is ours: a failure removes it again.
    const auto failedAfterCreate = [name](Step step, int err) {
        ::unlink(name);
        return failed(step, err);
    };
    if (::write(out.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return failedAfterCreate(Step::Write, errno);
    out.reset();
    ScopedFd in(::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return failedAfterCreate(Step::Open, errno);
    std::string back(content.size() + 1, '\0');
    const ssize_t n = ::read(in.get(), back.data(), back.size());
    if (n < 0 || back.substr(0, static_cast<std::size_t>(n)) != content)
        return failedAfterCreate(Step::Read, n < 0 ? errno : 0);
    in.reset();
    if (::unlink(name) != 0)
        return failed(Step::Delete, errno);
    return std::nullopt;
}
