// Running programs and opening documents on Linux: posix_spawn, xdg-open and pkexec.
#include "foundation/platform/Programs.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Subprocess.h"
#include "foundation/platform/Text.h"

#include <cerrno>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits an argument text at blanks; double quotes group words.
std::vector<std::string> splitArgs(const std::string& args)
{
    std::vector<std::string> out;
    std::string current;
    bool inQuotes = false, inWord = false;
    for (char c : args) {
        // A quote toggles grouping and is dropped from the word, but it marks a word as begun, so
        // "" gives an empty argument. Example: a "b c" d gives a, b c and d.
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

// The exit status logged for a program that is still running when the wait ends.
constexpr int EXEC_NOT_FINISHED = 333333;

} // namespace

std::uint32_t Programs::exec(const char* const* argv, std::uint64_t waitMs)
{
    // A null argv[0] leaves the name empty for logging; the loop below then copies nothing, and
    // the spawn fails with EINVAL.
    const std::string program = argv[0] ? argv[0] : "";
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Executing cmd: \"" << program << "\" and waiting " << waitMs << "msecs";
    std::vector<std::string> args;
    for (const char* const* a = argv; *a; ++a)
        args.emplace_back(*a);
    const Spawned child = spawnProcess(args);
    // Stays EXEC_NOT_FINISHED when the spawn failed or the wait ran out; only a zero exit status,
    // or not waiting at all, returns the pid.
    int status = EXEC_NOT_FINISHED;
    if (child.error) {
        Log::line(LogPriority::Error) << "Failed to execute " << program << "! Error code: " << child.error;
    } else if (waitMs == 0) {
        status = 0;
        // Not waited for: the child is reaped on a background thread, so it leaves no zombie.
        reapInBackground(child.pid);
    } else if (const std::optional<int> exit = waitProcess(child.pid, std::chrono::milliseconds(waitMs))) {
        status = *exit;
    } else {
        // Still running after waitMs: the child runs on and is reaped when it ends, while this
        // call returns 0.
        reapInBackground(child.pid);
    }
    if (!child.error && status == 0)
        return static_cast<std::uint32_t>(child.pid);
    Log::line(LogPriority::Error) << "Execution of " << program << " returned error. Exit status " << status
                                  << ", handle " << (child.error ? 0 : child.pid) << ", last OS error: " << child.error;
    return 0;
}

bool Programs::shellOpenExec(const fs::path& p, const std::string& args, bool elevated)
{
    const std::string argText = args.empty() ? "no args" : "args \"" + args + "\"";
    const char* mode = elevated ? "elevated" : "not elevated";
    Log::line(LogPriority::Notice) << "shell open/execute " << logQuoted(p) << " with " << argText << " running "
                                   << mode;

    // Programs run with their arguments; documents and folders open in the desktop's handler.
    const bool runnable = fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0;
    // A runnable file runs directly with its split arguments; anything else goes to xdg-open
    // without arguments. When elevated, pkexec comes first and xdg-open is left out, so even a
    // non-runnable path gets the arguments.
    std::vector<std::string> command;
    if (elevated)
        command.push_back("pkexec");
    if (!runnable && !elevated)
        command.push_back("xdg-open");
    command.push_back(p.string());
    if (runnable || elevated)
        for (std::string& a : splitArgs(args))
            command.push_back(std::move(a));

    const Spawned child = spawnProcess(command);
    if (child.error) {
        Log::line(LogPriority::Warning) << "shell failed to open/execute " << logQuoted(p) << " with " << argText
                                        << " running " << mode << ". Error code " << child.error;
        return false;
    }
    // Only the start is checked: true means the command started, not that the file opened.
    reapInBackground(child.pid);
    return true;
}
