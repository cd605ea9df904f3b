#include "tests/support/TestSupport.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Subprocess.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace cvtest {

fs::path binDir() { return CVTEST_BIN_DIR; }

namespace {

std::string lastLines(const std::string& text, std::size_t count)
{
    std::size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n')
        --start; // the last line's own end
    for (std::size_t seen = 0; start > 0; --start)
        if (text[start - 1] == '\n' && ++seen == count)
            break;
    return text.substr(start);
}

// The children alive right now. On a test's first failed check their last words are printed once.
class LiveChildren : public ::testing::EmptyTestEventListener {
public:
    static LiveChildren& inst()
    {
        // Owned by GoogleTest's listener list once appended; it lives until the program ends.
        static LiveChildren* const children = [] {
            auto* made = new LiveChildren;
            ::testing::UnitTest::GetInstance()->listeners().Append(made);
            return made;
        }();
        return *children;
    }
    void add(const ChildProcess* child)
    {
        const std::lock_guard lock(m_lock);
        m_children.insert(child);
    }
    void remove(const ChildProcess* child)
    {
        const std::lock_guard lock(m_lock);
        m_children.erase(child);
    }

private:
    void OnTestStart(const ::testing::TestInfo&) override { m_reported = false; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed() || m_reported.exchange(true))
            return;
        const std::lock_guard lock(m_lock);
        for (const ChildProcess* child : m_children)
            std::cout << child->lastWords() << std::flush;
    }

    std::mutex m_lock;
    std::set<const ChildProcess*> m_children;
    std::atomic<bool> m_reported = false; // checks may fail on any thread
};

} // namespace

TempProductFolder::TempProductFolder()
{
    if (const char* previous = std::getenv("CORVANE_PROGRAMDATA"))
        m_previous = previous;
    ::setenv("CORVANE_PROGRAMDATA", path().c_str(), 1);
}

TempProductFolder::~TempProductFolder()
{
    if (m_previous)
        ::setenv("CORVANE_PROGRAMDATA", m_previous->c_str(), 1);
    else
        ::unsetenv("CORVANE_PROGRAMDATA");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const std::string& k : options.unsetEnv)
        env.erase(k);
    for (auto& [k, v] : options.env)
        env[k] = v;
    SpawnOptions spawn;
    spawn.environment.emplace();
    for (auto& [k, v] : env)
        spawn.environment->push_back(k + "=" + v);
    if (options.stdinText)
        writeFile(m_captureDir.path() / "stdin", *options.stdinText);
    spawn.stdinFrom = options.stdinText ? m_captureDir.path() / "stdin" : fs::path("/dev/null");
    spawn.stdoutTo = m_captureDir.path() / "stdout";
    spawn.stderrTo = m_captureDir.path() / "stderr";
    spawn.workDir = options.workDir;
    // The child starts in a process group of its own, so signals meant for it stay with it.
    spawn.ownProcessGroup = true;
    const Spawned child = spawnProcess(argv, spawn);
    if (child.error)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child.error));
    m_pid = child.pid;
    m_program = argv.front();
    m_logFile = options.logFile;
    LiveChildren::inst().add(this);
}

ChildProcess::~ChildProcess()
{
    LiveChildren::inst().remove(this);
    if (running()) {
        ::kill(m_pid, SIGKILL);
        waitExit(10s);
    }
}

void ChildProcess::signal(int sig) const { ::kill(m_pid, sig); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_exitCode) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else if (r < 0 && errno != EINTR)
            m_exitCode = -1;
        else if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(5ms);
    }
    return m_exitCode;
}

bool ChildProcess::running() { return !waitExit(0ms).has_value(); }

std::string ChildProcess::stdoutText() const { return readFile(m_captureDir.path() / "stdout"); }
std::string ChildProcess::stderrText() const { return readFile(m_captureDir.path() / "stderr"); }

std::string ChildProcess::lastWords() const
{
    constexpr std::size_t lines = 40;
    std::string words = "---- " + m_program + " (pid " + std::to_string(m_pid) + "), its standard error ends:\n" +
                        lastLines(stderrText(), lines);
    if (!m_logFile.empty())
        words += "---- its log " + m_logFile.string() + " ends:\n" + lastLines(readFile(m_logFile), lines);
    return words + "----\n";
}

RunResult run(std::vector<std::string> argv, ChildProcess::Options options, std::chrono::milliseconds timeout)
{
    ChildProcess child(std::move(argv), std::move(options));
    RunResult result;
    const std::optional<int> code = child.waitExit(timeout);
    result.exitCode = code ? *code : -1;
    result.out = child.stdoutText();
    result.err = child.stderrText();
    return result;
}

namespace {

// A TCP socket bound to a loopback port the system picked; nullopt when there is none.
std::optional<std::pair<ScopedFd, unsigned short>> boundToLoopback()
{
    ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::nullopt;
    return std::make_pair(std::move(fd), ntohs(addr.sin_port));
}

} // namespace

unsigned short freeLoopbackPort()
{
    const auto bound = boundToLoopback();
    if (!bound)
        throw std::runtime_error("no free loopback port");
    return bound->second;
}

ScopedMount::ScopedMount(std::vector<std::string> mountCommand, fs::path point) : m_point(std::move(point))
{
    const RunResult r = run(std::move(mountCommand));
    m_mounted = r.exitCode == 0;
    m_error = r.out + r.err;
}

ScopedMount::~ScopedMount()
{
    if (m_mounted)
        run({"umount", "-l", m_point.string()});
}

SilentListener::SilentListener()
{
    auto bound = boundToLoopback();
    if (!bound || ::listen(bound->first.get(), 64) != 0)
        throw std::runtime_error("no silent listener");
    m_fd = std::move(bound->first);
    m_port = bound->second;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline, std::chrono::milliseconds step)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

LogMark::LogMark(fs::path file, From from) : m_file(std::move(file))
{
    Log::flush(); // this process's lines so far are before the mark
    std::error_code missing;
    const std::uintmax_t size = fs::file_size(m_file, missing);
    m_offset = missing || from == Start ? 0 : size;
}

std::string LogMark::text() const
{
    Log::flush();
    const std::string all = readFile(m_file);
    return m_offset < all.size() ? all.substr(m_offset) : std::string();
}

bool LogMark::waitFor(const std::string& text, std::chrono::milliseconds within) const
{
    return cvtest::waitFor([&] { return has(text); }, within, 50ms);
}

} // namespace cvtest
