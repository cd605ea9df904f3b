#include "foundation/log/Log.h"

#include "foundation/log/LineHead.h"
#include "foundation/log/LogFile.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

std::atomic<bool> g_LogVerbose = false;

namespace {

std::string& logBaseName()
{
    static std::string name;
    return name;
}

std::function<Log::Place()>& placeFinder()
{
    static std::function<Log::Place()> finder;
    return finder;
}

Log::Place logPlace() { return placeFinder() ? placeFinder()() : Log::Place{}; }

// The log folder: created with its parents when missing. The service runs as root and appends
// to its log, so nobody else may write into the folder (a folder left open by an older version
// is closed); everyone may read it.
void prepareLogFolder(const fs::path& dir)
{
    fs::create_directories(dir);
    const fs::perms othersWrite = fs::perms::group_write | fs::perms::others_write;
    std::error_code notOwner;
    if ((fs::status(dir).permissions() & othersWrite) != fs::perms::none)
        fs::permissions(dir, othersWrite, fs::perm_options::remove, notOwner);
}

std::atomic<bool> g_echoToStderr{false};
std::atomic<bool> g_fallBackToStderr{false};

bool goesToStderr(LogPriority priority)
{
    return g_echoToStderr && priority != LogPriority::Notice && priority != LogPriority::Trace;
}

const char* priorityPrefix(LogPriority priority)
{
    switch (priority) {
    case LogPriority::Error:
        return "ERR:";
    case LogPriority::Warning:
        return "WARNING:";
    case LogPriority::Notice:
    case LogPriority::Info:
        return "";
    case LogPriority::Trace:
        return "TRACE:";
    default:
        return "ERR:[CRITICAL]";
    }
}

} // namespace

Log& Log::inst()
{
    static Log log;
    return log;
}

Log::Lock::Lock(LogPriority priority) : m_log(Log::inst()), m_mutex(m_log.m_mutex), m_priority(priority)
{
    m_mutex.lock();
    m_ownsLock = true;
}

Log::Lock::~Lock()
{
    if (m_ownsLock)
        m_mutex.unlock();
}

std::ostream& Log::Lock::logStreamLine()
{
    m_log.m_line.text.clear();
    return m_log.logStreamStartLine() << priorityPrefix(m_priority);
}

void Log::Lock::endLine() { m_log.endLine(m_priority); }

Log::~Log()
{
    {
        std::lock_guard lock(m_flushMutex);
        m_stopping = true;
    }
    m_flushWake.notify_all();
    if (m_flusher.joinable())
        m_flusher.join();
    std::lock_guard lock(m_mutex);
    writeCollected();
}

void Log::endLine(LogPriority priority)
{
    std::string& line = m_line.text;
    if (m_line.cutBytes > 0) {
        // Never half a UTF-8 character: the last one kept, when not ASCII, goes too.
        std::size_t end = line.size();
        while (end > 0 && (static_cast<unsigned char>(line[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && (static_cast<unsigned char>(line[end - 1]) & 0xC0) == 0xC0)
            --end;
        else
            end = line.size();
        m_line.cutBytes += line.size() - end;
        line.resize(end);
        line += " [" + std::to_string(m_line.cutBytes) + " bytes cut]";
        m_line.cutBytes = 0;
    }
    line += '\n';
    if (m_onlyStderr || goesToStderr(priority))
        std::cerr.rdbuf()->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    if (m_file) {
        m_collected += line;
        m_fileSize += static_cast<std::int64_t>(line.size());
    }
    line.clear();
    // A lot of lines at once go out in pieces of whole lines.
    constexpr std::size_t COLLECT_LIMIT = 64 * 1024;
    if (static_cast<int>(priority) <= static_cast<int>(LogPriority::Warning) || m_collected.size() >= COLLECT_LIMIT)
        writeCollected();
    else if (!m_collected.empty())
        scheduleFlush();
}

void Log::writeCollected()
{
    m_flushScheduled = false;
    if (m_collected.empty())
        return;
    // A file that takes not all of them (a full disk) loses these lines; later ones try again.
    if (m_file)
        m_file->append(m_collected);
    m_collected.clear();
}

void Log::scheduleFlush()
{
    if (std::exchange(m_flushScheduled, true))
        return;
    std::lock_guard lock(m_flushMutex);
    if (m_stopping)
        return; // the end of the program writes them
    if (std::exchange(m_flushDue, true))
        return;
    if (m_flusher.joinable()) {
        m_flushWake.notify_one();
        return;
    }
    try {
        m_flusher = startLogWriterThread([this] { flushLoop(); });
    } catch (const std::system_error&) {
        m_flushDue = false;
        writeCollected(); // no thread to be had: the lines go out one by one
    }
}

void Log::flushLoop()
{
    std::unique_lock lock(m_flushMutex);
    for (;;) {
        m_flushWake.wait(lock, [this] { return m_flushDue || m_stopping; });
        // The lines that follow the first within the interval go out with it.
        m_flushWake.wait_for(lock, FLUSH_INTERVAL, [this] { return m_stopping; });
        if (m_stopping)
            return; // the log's end writes what is left
        m_flushDue = false;
        lock.unlock();
        {
            std::lock_guard logLock(m_mutex);
            writeCollected();
        }
        lock.lock();
    }
}

bool Log::setPlaceFinder(std::function<Place()> finder)
{
    placeFinder() = std::move(finder);
    return true;
}

fs::path Log::getLogFilePath()
{
    const Place place = logPlace();
    fs::path base = logBaseName().empty() ? place.programName : fs::path(logBaseName());
    return place.folder / base.replace_extension("log");
}

std::string Log::logLocation(bool* found)
{
    if (found)
        *found = true;
    return logPlace().folder.string();
}

void Log::setLogName(std::string name) { logBaseName() = std::move(name); }

void Log::echoToStderr(bool on) { g_echoToStderr = on; }

void Log::flush()
{
    Log& log = inst();
    std::lock_guard lock(log.m_mutex);
    log.writeCollected();
}

void Log::fallBackToStderr(bool on) { g_fallBackToStderr = on; }

std::ostream& Log::logStreamStartLine()
{
    std::ostream& out = logStream();
    std::tm local{};
    if (!localTimeNow(local))
        throw std::runtime_error("could not convert calendar time to local time");
    out << std::put_time(&local, "%Y-%b-%d %H:%M:%S") << " [";
    if (const std::uint64_t tid = currentThreadId())
        out << std::hex << tid << std::dec;
    else
        out << "{Not-any-thread}";
    return out << "]: ";
}

std::ostream& Log::logStream()
{
    try {
        if (m_onlyStderr)
            return m_stream;
        if (!m_file) {
            prepareLogFolder(logPlace().folder);
            openFileSetPerms();
            return m_stream;
        }
        if (m_fileSize <= m_sizeLimit)
            return m_stream;

        writeCollected();
        m_file.reset();
        const fs::path file = getLogFilePath();
        const fs::path rotated = fs::path(file).replace_extension("oldlog");
        std::error_code ignored;
        fs::remove(rotated, ignored);
        fs::rename(file, rotated, ignored);
        openFileSetPerms();
        return m_stream;
    } catch (const std::exception& e) {
        if (g_fallBackToStderr) {
            std::cerr << "Cannot write the log file " << getLogFilePath().string() << " (" << e.what()
                      << "): its lines go to standard error." << std::endl;
            m_onlyStderr = true;
            return m_stream;
        }
        std::cerr << "Fatal error: Failed to access the log file at " << getLogFilePath().string() << ". Error:" << '\n'
                  << e.what() << '\n'
                  << "Ensure the specified path is accessible and try again" << std::endl;
        // The end of the program writes what the log collected, under the lock this line holds.
        m_mutex.unlock();
        std::exit(-3);
    }
}

void Log::openFileSetPerms()
{
    const fs::path file = getLogFilePath();
    (void)fs::symlink_status(file); // throws on anything but "not found"
    m_stream.clear();
    // A file that cannot be opened loses its lines until a later line opens it.
    m_file = LogFile::openForAppend(file);
    restrictLogFile(fs::path(file).replace_extension("oldlog"));
    m_fileSize = m_file ? m_file->sizeWhenOpened() : 0;
}

int Log::LineBuffer::overflow(int c)
{
    if (c != traits_type::eof()) {
        const char one = static_cast<char>(c);
        xsputn(&one, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize Log::LineBuffer::xsputn(const char* s, std::streamsize n)
{
    const auto size = static_cast<std::size_t>(n);
    const std::size_t kept = std::min(size, MAX_LINE_BYTES - std::min(MAX_LINE_BYTES, text.size()));
    text.append(s, kept);
    cutBytes += size - kept;
    return n;
}

namespace {

// Writes the summary of each kind of repeated line whose interval ended with some left out, on a
// thread of its own that sleeps while none is due.
class RepeatSummaries : NoCopyAssignMove {
public:
    static RepeatSummaries& inst()
    {
        // Never destroyed, only stopped at exit: a kind of line may end after the program's
        // statics have (a stub let go by a thread of its own while the program exits).
        static RepeatSummaries* const summaries = new RepeatSummaries;
        static const StopAtExit stopper{*summaries};
        return *summaries;
    }

    void due(LogRepeats* repeats, std::chrono::steady_clock::time_point when)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return; // the program ends: the next line written still counts them
            m_due.insert_or_assign(repeats, when);
            if (!m_thread.joinable()) {
                try {
                    m_thread = startLogWriterThread([this] { run(); });
                } catch (const std::system_error&) {
                    return; // no thread to be had: the next line written still counts them
                }
            }
        }
        m_wake.notify_one();
    }

    void forget(LogRepeats* repeats)
    {
        std::lock_guard lock(m_mutex);
        m_due.erase(repeats);
    }

private:
    struct StopAtExit {
        RepeatSummaries& summaries;
        ~StopAtExit() { summaries.stop(); }
    };

    RepeatSummaries() = default;

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_due.empty()) {
                m_wake.wait(lock);
                continue;
            }
            // A copy: the wait lets go of the lock, and the kind may end and be forgotten meanwhile.
            const auto wakeAt = std::min_element(m_due.begin(), m_due.end(), [](const auto& a, const auto& b) {
                                    return a.second < b.second;
                                })->second;
            if (m_wake.wait_until(lock, wakeAt) != std::cv_status::timeout)
                continue;
            std::vector<std::pair<std::string, std::uint64_t>> lines;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_due.begin(); it != m_due.end();) {
                if (it->second > now) {
                    ++it;
                    continue;
                }
                if (const std::uint64_t leftOut = it->first->takeLeftOut())
                    lines.emplace_back(it->first->summary(), leftOut);
                it = m_due.erase(it);
            }
            lock.unlock();
            for (const auto& [summary, leftOut] : lines)
                Log::line(LogPriority::Warning) << summary << ": " << LogRepeats::leftOutNote(leftOut);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unordered_map<LogRepeats*, std::chrono::steady_clock::time_point> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

LogRepeats::LogRepeats(std::string summary, std::chrono::steady_clock::duration interval)
    : m_summary(std::move(summary)), m_interval(interval)
{
    RepeatSummaries::inst(); // made first, so it outlives every kind that may be due
}

LogRepeats::~LogRepeats() { RepeatSummaries::inst().forget(this); }

bool LogRepeats::admit(std::string& note)
{
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point intervalEnd;
    {
        std::lock_guard lock(m_mutex);
        if (!m_written || now - m_lastWritten >= m_interval) {
            note = m_leftOut == 0 ? std::string() : " (" + leftOutNote(m_leftOut) + ")";
            m_written = true;
            m_lastWritten = now;
            m_leftOut = 0;
            return true;
        }
        if (++m_leftOut > 1)
            return false;
        intervalEnd = m_lastWritten + m_interval;
    }
    RepeatSummaries::inst().due(this, intervalEnd);
    return false;
}

std::uint64_t LogRepeats::takeLeftOut()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_leftOut, 0);
}

LogRepeats::Line KeyedLogRepeats::line(LogPriority priority, const std::string& key)
{
    std::unique_lock lock(m_mutex);
    auto found = m_byKey.find(key);
    if (found == m_byKey.end()) {
        if (m_byKey.size() >= MAX_KEYS) {
            lock.unlock();
            return m_others.line(priority);
        }
        found = m_byKey.try_emplace(key, m_summary, m_interval).first;
    }
    LogRepeats& repeats = found->second; // never erased: stays put once the lock is let go
    lock.unlock();
    return repeats.line(priority);
}

std::string LogRepeats::leftOutNote(std::uint64_t count)
{
    return std::to_string(count) + " more like it left out of the log";
}
