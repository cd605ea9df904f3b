#pragma once

#include "foundation/NoCopy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

class LogFile;

// Line priorities, numbered as syslog numbers them.
enum class LogPriority : int {
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6, // a notice an operator watching the service wants to see: echoed like a warning
    Trace = 7,
};

// Trace lines are written only while this is set; every trace statement tests it first. Atomic:
// a reconfiguration sets it while other threads read it.
extern std::atomic<bool> g_LogVerbose;

// Lines a peer can make the program write at its own pace (a refused connection or request, say):
// the first in an interval is written, the others in it only counted, and the next line written
// tells how many were left out; where none follows, a line at the interval's end does ("SUMMARY: N
// more like it left out of the log"). One object per kind of line. Thread-safe.
class LogRepeats : NoCopyAssignMove {
public:
    static constexpr std::chrono::seconds INTERVAL{10};

    explicit LogRepeats(std::string summary, std::chrono::steady_clock::duration interval = INTERVAL);
    ~LogRepeats();

    // Whether to write this occurrence; when so, `note` is what the line ends with: empty, or how
    // many like it were left out since the last one written.
    bool admit(std::string& note);
    // How many were left out since the last one written (or taken), and from now on none.
    std::uint64_t takeLeftOut();
    // What a line tells of `count` left out.
    static std::string leftOutNote(std::uint64_t count);
    const std::string& summary() const { return m_summary; }

    class Line;
    // One occurrence: `repeats.line(LogPriority::Warning) << "text " << value;` is written as
    // Log::line would write it, with the note at its end, or only counted.
    Line line(LogPriority priority);

private:
    const std::string m_summary;
    const std::chrono::steady_clock::duration m_interval;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastWritten{};
    bool m_written = false;
    std::uint64_t m_leftOut = 0;
};

// The process's one log file, appended to line by line from any thread. Lines are written
// whole and collected: a warning or worse goes to the file at once together with every line
// before it, other lines within FLUSH_INTERVAL (or when the program ends), so a crash loses at
// most the last moment's notices and never a warning.
class Log : NoCopyAssignMove {
public:
    static constexpr std::int64_t SIZE_LIMIT = 34'603'008; // 33 MiB, then the file is rotated
    // What one line may put in the log: the rest is cut, and the line tells how many bytes were.
    static constexpr std::size_t MAX_LINE_BYTES = 16 * 1024;
    static constexpr std::chrono::milliseconds FLUSH_INTERVAL{100};

    // Holds the log's mutex for exactly one line.
    class Lock : NoCopyAssignMove {
    public:
        explicit Lock(LogPriority priority);
        ~Lock();
        // Starts the line (time, thread, priority prefix); endLine() ends it.
        std::ostream& logStreamLine();
        void endLine();

    private:
        Log& m_log;
        std::mutex& m_mutex;
        bool m_ownsLock = false;
        LogPriority m_priority;
    };

    // One whole line: `Log::line(LogPriority::Warning) << "text " << value;`
    // The line is ended when the temporary dies. Never log from inside the expression.
    class Line : NoCopyAssignMove {
    public:
        explicit Line(LogPriority priority) : m_lock(priority), m_stream(m_lock.logStreamLine()) {}
        ~Line() { m_lock.endLine(); }
        template <class T> Line& operator<<(const T& value)
        {
            m_stream << value;
            return *this;
        }
        Line& operator<<(std::ostream& (*manip)(std::ostream&))
        {
            m_stream << manip;
            return *this;
        }

    private:
        Lock m_lock;
        std::ostream& m_stream;
    };

    static Log& inst();
    static Line line(LogPriority priority) { return Line(priority); }

    // Where the log lives: its folder and the program's file name, which names the file.
    struct Place {
        std::filesystem::path folder;
        std::filesystem::path programName;
    };
    // The program's platform layer tells the log where it lives; the log asks only when it opens
    // its file, so the answer may depend on what the program set up before its first line.
    static bool setPlaceFinder(std::function<Place()> finder);

    static std::filesystem::path getLogFilePath();
    // The log folder as text; sets *found to true when given.
    static std::string logLocation(bool* found = nullptr);
    static void setLogName(std::string name);
    // While set, warnings, errors and info lines also go to standard error: a service's run sets
    // it, so that its terminal, or the journal systemd keeps of it, shows what needs a person and
    // what was done.
    static void echoToStderr(bool on);
    // A tool run by a user whose log folder cannot be written: once the log file fails, its
    // lines go to standard error instead of ending the program (a service keeps the fatal exit).
    static void fallBackToStderr(bool on);
    // Writes the lines collected so far (for a reader in this process that cannot wait).
    static void flush();
    static void chkRecursiveCall() {}

private:
    // The line being written, collected so that it goes out whole, up to MAX_LINE_BYTES.
    class LineBuffer : public std::streambuf {
    public:
        std::string text;
        std::size_t cutBytes = 0; // what did not fit

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };

    Log() = default;
    ~Log();
    std::ostream& logStream();
    std::ostream& logStreamStartLine();
    void openFileSetPerms();
    // With the log's mutex held.
    void endLine(LogPriority priority);
    void writeCollected();
    void scheduleFlush();
    void flushLoop();

    const std::int64_t m_sizeLimit = SIZE_LIMIT;
    LineBuffer m_line;
    std::ostream m_stream{&m_line};
    std::mutex m_mutex;
    // Guarded by m_mutex: the file, the whole lines not yet written to it, and where they go.
    std::unique_ptr<LogFile> m_file;
    std::string m_collected;
    // The file's size, counted as lines go out rather than asked of the file at every line.
    std::int64_t m_fileSize = 0;
    bool m_onlyStderr = false; // the file failed and the program chose standard error instead
    bool m_flushScheduled = false;

    // The thread that writes collected lines a moment after the first of them; it sleeps while
    // nothing waits. Its mutex is taken after the log's, never before.
    std::mutex m_flushMutex;
    std::condition_variable m_flushWake;
    bool m_flushDue = false;
    bool m_stopping = false;
    std::thread m_flusher;
};

// Lines of one kind told apart by a short key (a request's failure and its reason, say): each key
// is counted on its own, so a different reason is written even while another one repeats. At most
// MAX_KEYS keys are told apart; lines of further keys are counted together. Thread-safe.
class KeyedLogRepeats : NoCopyAssignMove {
public:
    static constexpr std::size_t MAX_KEYS = 32;

    explicit KeyedLogRepeats(std::string summary, std::chrono::steady_clock::duration interval = LogRepeats::INTERVAL)
        : m_summary(std::move(summary)), m_interval(interval)
    {
    }

    LogRepeats::Line line(LogPriority priority, const std::string& key);

private:
    const std::string m_summary;
    const std::chrono::steady_clock::duration m_interval;
    std::mutex m_mutex;
    std::map<std::string, LogRepeats> m_byKey;
    LogRepeats m_others{m_summary, m_interval};
};

class LogRepeats::Line : NoCopyAssignMove {
public:
    Line(LogRepeats& repeats, LogPriority priority)
    {
        if (repeats.admit(m_note))
            m_line.emplace(priority);
    }
    ~Line()
    {
        if (m_line)
            *m_line << m_note;
    }
    template <class T> Line& operator<<(const T& value)
    {
        if (m_line)
            *m_line << value;
        return *this;
    }

private:
    std::string m_note;
    std::optional<Log::Line> m_line;
};

inline LogRepeats::Line LogRepeats::line(LogPriority priority) { return Line(*this, priority); }
