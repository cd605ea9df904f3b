#include "foundation/log/Log.h"

#include "foundation/log/LineHead.h"
#include "foundation/log/LogFile.h"

#include <atomic>
#include <iomanip>
#include <iostream>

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
    case LogPriority::Error: return "ERR:";
    case LogPriority::Warning: return "WARNING:";
    case LogPriority::Notice:
    case LogPriority::Info: return "";
    case LogPriority::Trace: return "TRACE:";
    default: return "ERR:[CRITICAL]";
    }
}

} // namespace

Log& Log::inst()
{
    static Log log;
    return log;
}

Log::Lock::Lock(LogPriority priority)
    : m_log(Log::inst()), m_mutex(m_log.m_mutex), m_priority(priority)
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
    // The flag holds for exactly this line: lines are written whole under the lock.
    m_log.m_sink.alsoToStderr = goesToStderr(m_priority) || m_log.m_sink.onlyStderr;
    return m_log.logStreamStartLine() << priorityPrefix(m_priority);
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
        if (m_sink.onlyStderr)
            return m_stream;
        if (!m_sink.file) {
            prepareLogFolder(logPlace().folder);
            openFileSetPerms();
            return m_stream;
        }
        if (m_sink.fileSize <= m_sizeLimit)
            return m_stream;

        m_sink.file.reset();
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
            m_sink.onlyStderr = m_sink.alsoToStderr = true;
            return m_stream;
        }
        std::cerr << "Fatal error: Failed to access the log file at " << getLogFilePath().string()
                  << ". Error:" << '\n' << e.what() << '\n'
                  << "Ensure the specified path is accessible and try again" << std::endl;
        std::exit(-3);
    }
}

void Log::openFileSetPerms()
{
    const fs::path file = getLogFilePath();
    (void)fs::symlink_status(file); // throws on anything but "not found"
    m_stream.clear();
    // A file that cannot be opened loses its lines until a later line opens it.
    m_sink.file = openLogFileForAppend(file);
    restrictLogFile(fs::path(file).replace_extension("oldlog"));
    m_sink.fileSize = m_sink.file ? static_cast<std::int64_t>(m_sink.file->pubseekoff(0, std::ios::end, std::ios::out)) : 0;
}

int Log::Sink::overflow(int c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    if (alsoToStderr)
        std::cerr.rdbuf()->sputc(static_cast<char>(c));
    if (!file)
        return c;
    if (file->sputc(static_cast<char>(c)) == traits_type::eof())
        return traits_type::eof();
    ++fileSize;
    return c;
}

std::streamsize Log::Sink::xsputn(const char* s, std::streamsize n)
{
    if (alsoToStderr)
        std::cerr.rdbuf()->sputn(s, n);
    if (!file)
        return n;
    const std::streamsize written = file->sputn(s, n);
    fileSize += written;
    return written;
}

int Log::Sink::sync()
{
    if (alsoToStderr)
        std::cerr.rdbuf()->pubsync();
    return file ? file->pubsync() : 0;
}
