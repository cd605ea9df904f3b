#include "foundation/log/LogFile.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

// Server answers, file names and failures end up in the log: it is no one else's to read.
constexpr mode_t LOG_MODE = 0640;

// The administrators' group, where this machine has it.
bool adminGroup(gid_t& gid)
{
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    while (::getgrnam_r(CVZ_ADMIN_GROUP, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

// A root program's log goes to the administrators' group; anyone else's keeps its own group.
// A log left readable by all by an earlier version is closed too.
void restrictOpenLog(int fd, const struct stat& st)
{
    gid_t group = st.st_gid;
    // The log cannot tell of its own failure: standard error (the journal) does.
    if (::geteuid() == 0 && adminGroup(group) && group != st.st_gid && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)
        std::fprintf(stderr, "Cannot give the log to the administrators' group: %s\n", std::strerror(errno));
    if ((st.st_mode & 07777) != LOG_MODE)
        (void)::fchmod(fd, LOG_MODE);
}

class DescriptorLogFile final : public LogFile {
public:
    DescriptorLogFile(ScopedFd fd, std::int64_t size) : LogFile(size), m_fd(std::move(fd)) {}

    void append(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    const ScopedFd m_fd;
};

} // namespace

std::unique_ptr<LogFile> LogFile::openForAppend(const std::filesystem::path& file)
{
    // O_NOFOLLOW: a link planted under the log's name is not written through.
    ScopedFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOG_MODE));
    if (!fd)
        return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return nullptr;
    restrictOpenLog(fd.get(), st);
    return std::make_unique<DescriptorLogFile>(std::move(fd), static_cast<std::int64_t>(st.st_size));
}

void restrictLogFile(const std::filesystem::path& file)
{
    const ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        restrictOpenLog(fd.get(), st);
}

std::thread startLogWriterThread(std::function<void()> body)
{
    // A new thread inherits the signal mask of the one that makes it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread thread(std::move(body));
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}
