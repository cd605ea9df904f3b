/*
 * Starts child processes with posix_spawnp and waits for them through a pidfd and waitpid.
 * spawnProcess and runCapturingOutput each build a SpawnSetup that lives for one spawn and pass it
 * to spawnWith. spawnWith adds stream redirections, the working directory, an empty signal mask
 * and optionally a new process group. waitProcess waits on a pidfd for the time limit before
 * reaping with waitpid, so a child still running at the limit is left unreaped. runCapturingOutput
 * reads the child's stdout through a pipe until end of file, then reaps it.
 */
#include "foundation/platform/Subprocess.h"

#include "foundation/ScopedFd_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

// The pointers point into the strings of texts, so texts must stay alive and unchanged while they
// are used; spawnWith keeps its own copies for that reason.
std::vector<char*> cArray(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The spawn attributes and file actions, released whichever way the spawn goes.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void openStream(int stream, const std::filesystem::path& file)
    {
        if (file.empty())
            return;
        // Applied in the child: stdin is opened read-only, while stdout and stderr are created
        // with mode 0644 or truncated.
        const int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        posix_spawn_file_actions_addopen(&actions, stream, file.c_str(), flags, 0644);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The setup comes from the caller, so runCapturingOutput can register its dup2 before the actions
// added here.
Spawned spawnWith(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnSetup& setup)
{
    if (argv.empty())
        return {-1, EINVAL};
    setup.openStream(STDIN_FILENO, options.stdinFrom);
    setup.openStream(STDOUT_FILENO, options.stdoutTo);
    setup.openStream(STDERR_FILENO, options.stderrTo);
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str());
    // Threads of ours may block signals (the service takes its termination signals on a thread):
    // a child starts with none blocked.
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
    std::vector<char*> argp = cArray(args);
    std::vector<char*> envp = cArray(env);
    pid_t pid = -1;
    // With no environment given, env stays empty and envp is unused; the child gets this process's
    // environ instead.
    const int err = ::posix_spawnp(&pid, argp[0], &setup.actions, &setup.attributes, argp.data(),
                                   options.environment ? envp.data() : environ);
    return err ? Spawned{-1, err} : Spawned{pid, 0};
}

// A signal gives 128 plus its number: SIGKILL (9) gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

} // namespace

Spawned spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    SpawnSetup setup;
    return spawnWith(argv, options, setup);
}

std::optional<int> waitProcess(int pid, std::optional<std::chrono::milliseconds> wait)
{
    if (wait) {
        ScopedFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidFd)
            return std::nullopt;
        pollfd p{pidFd.get(), POLLIN, 0};
        const auto ms = wait->count();
        // Limits beyond what poll takes mean waiting for ever. A failed pidfd_open, or no exit
        // within the limit, returns nothing, just as for a child that is still running.
        const int timeout = ms > INT32_MAX ? -1 : static_cast<int>(ms);
        int ready;
        while ((ready = ::poll(&p, 1, timeout)) < 0 && errno == EINTR) {
        }
        if (ready <= 0)
            return std::nullopt;
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // waitpid fails, for example when the pid is no child of this process or was already reaped.
    if (r != pid)
        return std::nullopt;
    return exitCodeOf(status);
}

void reapInBackground(int pid)
{
    std::thread([pid] { waitProcess(pid, std::nullopt); }).detach();
}

int runCapturingOutput(const std::vector<std::string>& argv, std::string& output)
{
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; it gets the write end only as its stdout
    // through dup2.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -errno;
    ScopedFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
    SpawnOptions options;
    options.stdinFrom = "/dev/null";
    const Spawned child = spawnWith(argv, options, setup);
    // The parent's write end must be closed before reading, or read would never see end of file
    // after the child exits.
    writeEnd.reset();
    if (child.error)
        return -child.error;
    output.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    // When the child cannot be waited for, -ECHILD is returned.
    return waitProcess(child.pid, std::nullopt).value_or(-ECHILD);
}
