#include "service/config_check/FolderProbe.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/platform/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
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

bool prepareTestedFolders(const Settings& s, bool make, std::string* error)
{
    namespace fs = std::filesystem;
    const std::pair<fs::path, bool> folders[] = {
        {s.incomingDir(), false}, {s.outgoingDir(), true}, {s.backupDir(), false}};
    for (const auto& [folder, alone] : folders) {
        if (folder.empty()) {
            *error = "Invalid/empty configuration";
            return false;
        }
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            continue; // as it is, whoever's it is
        if (fs::exists(fs::symlink_status(folder, ec))) {
            *error = logQuoted(folder) + " is not a folder";
            return false;
        }
        if (!make)
            continue;
        fs::create_directories(folder.parent_path(), ec);
        // Made here, or by someone else meanwhile: then it is theirs, left as it is.
        if (::mkdir(folder.c_str(), alone ? S_IRWXU : (S_IRWXU | S_IRWXG | S_IRWXO)) != 0 && errno != EEXIST) {
            *error = "Cannot make the folder " + logQuoted(folder) + ": " + std::generic_category().message(errno);
            return false;
        }
        if (!fs::is_directory(folder, ec)) {
            *error = logQuoted(folder) + " is not a folder";
            return false;
        }
    }
    return true;
}
