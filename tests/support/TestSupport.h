#pragma once
// Helpers shared by every test: temporary folders, child processes, loopback ports, deadlines.

#include "foundation/FileHandle.h"
#include "tests/support/TestFiles.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a process's resident memory tells what the program itself uses: not under
// AddressSanitizer, which adds shadow memory and keeps freed blocks in quarantine, nor under
// ThreadSanitizer, whose shadow memory grows with what the program touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RSS_TELLS_USE = false;
#else
constexpr bool RSS_TELLS_USE = true;
#endif

// The folder holding the built programs (build/bin).
fs::path binDir();

// A temporary ProgramData folder: CORVANE_PROGRAMDATA points at it while the object lives,
// so log files, configuration and temporary files of the code under test land there.
class TempProductFolder : public TempDir {
public:
    TempProductFolder();
    ~TempProductFolder();
    fs::path productDir() const { return path() / "Corvane"; }
    fs::path logDir() const { return productDir() / "log"; }

private:
    std::optional<std::string> m_previous;
};

// A program started with its own standard output and error captured in files.
// The destructor kills it (SIGKILL) if it is still running. While it lives, a failing test prints
// the tail of its standard error and of its log file, so a red run names its cause.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env; // added to (or replacing in) this process's environment
        std::vector<std::string> unsetEnv;      // removed before `env` is applied
        std::optional<std::string> stdinText;   // else standard input is /dev/null
        fs::path workDir;
        fs::path logFile; // the program's own log, where it writes one
    };
    ChildProcess(std::vector<std::string> argv, Options options);
    explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig) const;
    // Waits for the exit; the exit code (or 128 + signal number), or nothing on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();
    std::string stdoutText() const;
    std::string stderrText() const;
    // What a reader of a failed test needs: the program, the tails of its error output and log.
    std::string lastWords() const;

private:
    TempDir m_captureDir;
    std::string m_program;
    fs::path m_logFile;
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
};

// Runs a program to its end (bounded) and returns its exit code and output.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
RunResult run(std::vector<std::string> argv, ChildProcess::Options options = {},
              std::chrono::milliseconds timeout = 60s);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short freeLoopbackPort();

// A file system mounted on `point` by the command given (mount, bindfs), unmounted when this
// goes; mounted() is false when the command failed (not root, no FUSE), for the test to skip.
class ScopedMount {
public:
    ScopedMount(std::vector<std::string> mountCommand, fs::path point);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    bool mounted() const { return m_mounted; }
    std::string error() const { return m_error; }

private:
    fs::path m_point;
    bool m_mounted = false;
    std::string m_error;
};

// A server on 127.0.0.1 that takes connections (the kernel completes them) and never says a
// word: the peer every call must be able to give up on.
class SilentListener {
public:
    SilentListener();
    unsigned short port() const { return m_port; }

private:
    FileHandle m_fd;
    unsigned short m_port = 0;
};

// Polls the condition until it holds or the deadline passes; returns the last result.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step = 20ms);

// A log file as a test reads it: only what was written after the mark was taken (all of it when
// the file did not exist yet), so earlier tests' lines never answer for this one.
class LogMark {
public:
    enum From { Now, Start };
    explicit LogMark(fs::path file, From from = Now);
    std::string text() const;
    bool has(const std::string& text) const { return this->text().find(text) != std::string::npos; }
    // Polls until the text is there or the time is up.
    bool waitFor(const std::string& text, std::chrono::milliseconds within = 10s) const;

private:
    fs::path m_file;
    std::uintmax_t m_offset;
};

} // namespace cvtest
