#include "foundation/log/Log.h"

#include "foundation/log/LineHead.h"

#include <iomanip>
#include <iostream>

namespace fs = std::filesystem;

bool g_LogVerbose = false;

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

const char* priorityPrefix(LogPriority priority)
{
    switch (priority) {
    case LogPriority::Error: return "ERR:";
    case LogPriority::Warning: return "WARNING:";
    case LogPriority::Notice: return "";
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
        if (!m_stream.is_open()) {
            const fs::path dir = logPlace().folder;
            if (fs::create_directories(dir))
                giveAccessToAll(dir);
            openFileSetPerms();
            return m_stream;
        }
        if (static_cast<std::int64_t>(m_stream.tellp()) <= m_sizeLimit)
            return m_stream;

        m_stream.close();
        if (m_stream.fail())
            m_stream.setstate(std::ios::badbit);
        const fs::path file = getLogFilePath();
        const fs::path rotated = fs::path(file).replace_extension("oldlog");
        std::error_code ignored;
        fs::remove(rotated, ignored);
        fs::rename(file, rotated, ignored);
        openFileSetPerms();
        return m_stream;
    } catch (const std::exception& e) {
        std::cerr << "Fatal error: Failed to access the log file at " << getLogFilePath().string()
                  << ". Error:" << '\n' << e.what() << '\n'
                  << "Ensure the specified path is accessible and try again" << std::endl;
        std::exit(-3);
    }
}

void Log::openFileSetPerms()
{
    const fs::path file = getLogFilePath();
    const bool existed = fs::exists(file); // throws on anything but "not found"
    m_stream.clear();
    m_stream.open(file, std::ios::out | std::ios::app);
    if (!m_stream.is_open()) {
        m_stream.setstate(std::ios::badbit);
        return;
    }
    if (!existed)
        giveAccessToAll(file);
}

void Log::giveAccessToAll(const fs::path& path)
{
    std::error_code ignored;
    const auto all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    fs::permissions(path, all, fs::perm_options::add, ignored);
}
