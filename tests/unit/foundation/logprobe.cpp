// Writes log lines as the tests ask, so each test gets a process (and a log file) of its own.
//   logprobe lines [--verbose] [--stderr] [--fallback] PRIORITY:TEXT...
//                                                  one line each; trace lines only when verbose;
//                                                  warnings, errors and info lines echoed to stderr
//                                                  with --stderr; a log that cannot be written goes
//                                                  to stderr with --fallback
//   logprobe presize TEXT BYTES                    grows the log so that the first TEXT line ends
//                                                  exactly at BYTES, then writes three lines
//   logprobe crash PRIORITY:TEXT...                writes the lines, then dies of SIGKILL at once
//   logprobe linger PRIORITY:TEXT...               writes the lines, then waits to be killed
//   logprobe spaced MS PRIORITY:TEXT...            writes the lines MS milliseconds apart, then
//                                                  waits to be killed
//   logprobe keyed MS KEYS TIMES                   writes TIMES warnings for each of KEYS keys
//                                                  through one KeyedLogRepeats of interval MS,
//                                                  then waits out the interval's summaries
#include "foundation/log/Log.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void writeLine(int priority, const std::string& text)
{
    if (priority == static_cast<int>(LogPriority::Trace) && !g_LogVerbose)
        return;
    Log::line(static_cast<LogPriority>(priority)) << text;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lines") {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--verbose") {
                g_LogVerbose = true;
                continue;
            }
            if (arg == "--stderr") {
                Log::echoToStderr(true);
                continue;
            }
            if (arg == "--fallback") {
                Log::fallBackToStderr(true);
                continue;
            }
            const std::size_t colon = arg.find(':');
            writeLine(std::stoi(arg.substr(0, colon)), arg.substr(colon + 1));
        }
        return 0;
    }
    if (mode == "crash" || mode == "linger" || mode == "spaced") {
        const bool spaced = mode == "spaced";
        const std::chrono::milliseconds apart(spaced && argc > 2 ? std::stoi(argv[2]) : 0);
        for (int i = spaced ? 3 : 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const std::size_t colon = arg.find(':');
            if (i > 3 && spaced)
                std::this_thread::sleep_for(apart);
            writeLine(std::stoi(arg.substr(0, colon)), arg.substr(colon + 1));
        }
        if (mode == "crash")
            ::raise(SIGKILL); // nothing of the program's own runs after it
        for (;;)
            ::pause();
    }
    if (mode == "keyed" && argc == 5) {
        const std::chrono::milliseconds interval(std::stoi(argv[2]));
        KeyedLogRepeats repeats("Keyed repeats", interval);
        const int keys = std::stoi(argv[3]);
        const int times = std::stoi(argv[4]);
        for (int time = 0; time < times; ++time)
            for (int key = 0; key < keys; ++key)
                repeats.line(LogPriority::Warning, "key" + std::to_string(key)) << "line of key" << key;
        std::this_thread::sleep_for(interval * 3);
        return 0;
    }
    if (mode == "presize" && argc == 4) {
        const std::string text = argv[2];
        // "YYYY-Mon-DD HH:MM:SS [" + thread id + "]: " + text + "\n"; the main thread's id is the pid.
        char tid[32];
        const int tidLength = std::snprintf(tid, sizeof tid, "%x", static_cast<unsigned>(::getpid()));
        const auto lineLength = static_cast<std::uintmax_t>(20 + 2 + tidLength + 3 + text.size() + 1);
        const std::filesystem::path file = Log::getLogFilePath();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file).close();
        std::filesystem::resize_file(file, std::stoull(argv[3]) - lineLength);
        for (const char* suffix : {"", "-not-rotated", "-rotated"})
            Log::line(LogPriority::Notice) << text << suffix;
        return 0;
    }
    return 2;
}
