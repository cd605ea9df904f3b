// Linux side of Platform: folders from the environment, /proc for the program's image and for
// open-file checks, file leases for "is anybody else using it", posix_spawn for programs.
#include "foundation/platform/Platform.h"

#include "foundation/log/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, passed to posix_spawnp so spawned programs inherit it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on destruction; a negative value means none and makes the
// object false.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { if (m_fd >= 0) ::close(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

const char* envOrNull(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return value && *value ? value : nullptr;
}

// Looks through every process's descriptors for the same file; used where no lease can be had.
bool openedByAnotherProcess(const struct stat& file)
{
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    // Compares device and inode, which stat reaches through each descriptor link; a process whose
    // fd folder cannot be listed is skipped, and failing to list /proc gives false.
    for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        // Only numeric entries are processes; this process is skipped, so its own descriptors
        // never count.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == self)
            continue;
        std::error_code fdError;
        for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
            struct stat st{};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
                return true;
        }
    }
    return false;
}

// Reaps a child we do not wait for, so it never lingers as a zombie.
void reapInBackground(pid_t pid)
{
    // A detached thread blocks in waitpid, retrying after signals, so the caller returns at once.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Waits up to `waitMs` for the child; its exit status, or nothing when it is still running.
std::optional<int> waitForChild(pid_t pid, std::uint64_t waitMs)
{
    // A pidfd becomes readable when the child exits, which lets poll wait with a timeout; waits
    // past INT32_MAX ms become -1, unlimited.
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidFd) {
        pollfd p{pidFd.get(), POLLIN, 0};
        const int timeout = waitMs > INT32_MAX ? -1 : static_cast<int>(waitMs);
        int ready;
        while ((ready = ::poll(&p, 1, timeout)) < 0 && errno == EINTR) {
        }
        if (ready <= 0)
            return std::nullopt;
    }
    // When pidfd_open failed, this waitpid blocks until the child exits, whatever waitMs is.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return std::nullopt;
    // A child killed by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Splits an argument text at blanks; double quotes group words.
std::vector<std::string> splitArgs(const std::string& args)
{
    std::vector<std::string> out;
    std::string current;
    bool inQuotes = false, inWord = false;
    // Quotes group and are dropped, and a quote always starts a word: -a "b c" "" splits into -a,
    // b c and an empty argument.
    for (char c : args) {
        if (c == '"') {
            inQuotes = !inQuotes;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (inWord)
                out.push_back(std::exchange(current, {}));
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(current);
    return out;
}

int spawn(const std::vector<std::string>& args, pid_t& pid)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Searches PATH for argv[0]; returns 0 or an error number rather than setting errno. The
    // pointers borrow from args.
    return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

} // namespace

std::uint64_t currentThreadId() { return static_cast<std::uint64_t>(::gettid()); }

std::uint32_t Platform::pid() { return static_cast<std::uint32_t>(::getpid()); }

fs::path Platform::knownProgramDataDir()
{
    const char* dir = envOrNull("CORVANE_PROGRAMDATA");
    // $CORVANE_PROGRAMDATA, when set and non-empty, replaces /var/lib.
    return dir ? fs::path(dir) : fs::path("/var/lib");
}

fs::path Platform::knownLocalAppDataDir()
{
    if (const char* dir = envOrNull("CORVANE_LOCALAPPDATA"))
        return dir;
    // XDG_DATA_HOME is used as it is; only a home folder gets .local/share appended.
    if (const char* dir = envOrNull("XDG_DATA_HOME"))
        return dir;
    const char* home = envOrNull("HOME");
    // Without $HOME the password entry supplies the home folder; with neither the result is an
    // empty path.
    if (!home)
        if (const passwd* pw = ::getpwuid(::geteuid()))
            home = pw->pw_dir;
    return home ? fs::path(home) / ".local" / "share" : fs::path();
}

fs::path Platform::processImagePath()
{
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : image;
}

bool Platform::processIsAdmin() { return ::geteuid() == 0; }

int Platform::tryExclusiveAccess(const fs::path& file)
{
    // O_NOFOLLOW refuses a link at the name and O_NONBLOCK keeps a FIFO from blocking; a failed
    // open returns its errno.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    // A write lease is granted only while no other descriptor has the file open.
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return 0;
    }
    // EAGAIN or EBUSY from the lease means another descriptor has the file open.
    if (errno == EAGAIN || errno == EBUSY)
        return errno;
    // Not the owner, no CAP_LEASE, or a file system without leases.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    // Used when leases are unavailable: busy when another process has the same inode open.
    return openedByAnotherProcess(st) ? EBUSY : 0;
}

std::string Platform::readLineNoEcho()
{
    std::string line;
    // Not a terminal: a plain line, minus a trailing carriage return.
    if (!::isatty(STDIN_FILENO)) {
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    // With echo and line editing off, bytes arrive one at a time and backspace or DEL drops the
    // last byte here; the saved settings are restored after.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && c != '\r') {
        if (c == 0x7f || c == '\b') {
            if (!line.empty())
                line.pop_back();
        } else {
            line += c;
        }
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return line;
}

std::string Platform::readPassCin(const std::string& prompt)
{
    std::cout << prompt << std::flush;
    std::string pass = readLineNoEcho();
    // Ends the prompt line, since the user's Enter was not echoed.
    std::cout << std::endl;
    return pass;
}

bool Platform::replaceFileOwnerOnly(const fs::path& file, const std::string& bytes)
{
    // Beside the target (agentConfig.json.new-4312, say), so the rename stays on one file system
    // and replaces atomically.
    const fs::path temp = fs::path(file).concat(".new-" + std::to_string(::getpid()));
    {
        // Mode 0600 applies when the file is created; O_TRUNC empties a leftover from an earlier
        // attempt.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd)
            return false;
        // Loops over partial writes and retries after signals; a zero or failed write removes the
        // temporary file.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::unlink(temp.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // The bytes reach disk before the name can point at them.
        if (::fsync(fd.get()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::uint32_t Platform::exec(const char* const* argv, std::uint64_t waitMs, std::string*, std::string*)
{
    // argv must end with a null pointer; out and err are not filled.
    const std::string program = argv[0] ? argv[0] : "";
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Executing cmd: \"" << program << "\" and waiting " << waitMs << "msecs";
    std::vector<std::string> args;
    for (const char* const* a = argv; *a; ++a)
        args.emplace_back(*a);
    pid_t child = 0;
    int status = EXEC_NOT_FINISHED;
    const int spawnError = args.empty() ? EINVAL : spawn(args, child);
    if (spawnError) {
        Log::line(LogPriority::Error) << "Failed to execute " << program << "! Error code: " << spawnError;
    } else if (waitMs == 0) {
        status = 0;
        reapInBackground(child);
    } else if (const std::optional<int> exit = waitForChild(child, waitMs)) {
        status = *exit;
    } else {
        reapInBackground(child);
    }
    // Returns the child's pid on success; a spawn failure, nonzero exit or timeout (status still
    // EXEC_NOT_FINISHED) returns 0.
    if (!spawnError && status == 0)
        return static_cast<std::uint32_t>(child);
    Log::line(LogPriority::Error) << "Execution of " << program << " returned error. Exit status " << status
                                  << ", handle " << child << ", last OS error: " << spawnError;
    return 0;
}

bool Platform::shellOpenExec(const fs::path& p, const std::string& args, bool elevated)
{
    const std::string argText = args.empty() ? "no args" : "args \"" + args + "\"";
    const char* mode = elevated ? "elevated" : "not elevated";
    Log::line(LogPriority::Notice) << "shell open/execute " << quoted(p) << " with " << argText << " running " << mode;

    // Programs run with their arguments; documents and folders open in the desktop's handler.
    const bool runnable = fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0;
    // An executable runs as path plus args, elevated prefixes pkexec, and anything else becomes
    // xdg-open with the path only.
    std::vector<std::string> command;
    if (elevated)
        command.push_back("pkexec");
    if (!runnable && !elevated)
        command.push_back("xdg-open");
    command.push_back(p.string());
    if (runnable || elevated)
        for (std::string& a : splitArgs(args))
            command.push_back(std::move(a));

    pid_t child = 0;
    if (const int err = spawn(command, child)) {
        Log::line(LogPriority::Warning) << "shell failed to open/execute " << quoted(p) << " with " << argText
                                        << " running " << mode << ". Error code " << err;
        return false;
    }
    // True once the program started; its outcome is not awaited.
    reapInBackground(child);
    return true;
}
