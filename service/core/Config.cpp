#include "service/core/Config.h"

#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

Subscription Config::subscribe(RunningChangeListener onRunningChanged)
{
    std::lock_guard lock(m_listenersMutex);
    const std::uint64_t id = ++m_lastListenerId;
    m_listeners.emplace(id, std::move(onRunningChanged));
    return Subscription([this, id] {
        std::lock_guard unsubscribing(m_listenersMutex);
        m_listeners.erase(id);
    });
}

bool Config::loadSettings()
{
    m_loadProblem.clear();
    std::shared_ptr<const Settings> loaded;
    {
        // The file is read under the lock a save writes it under: a save between the reading and
        // the taking would otherwise be overwritten by the older file it replaced, though
        // acknowledged and on disk.
        std::lock_guard lock(m_settingsMutex);
        json::Value file = Platform::inst().loadCfg({}, Settings::OLD_CFG_FILE_PATH(), &m_loadProblem);
        loaded = std::make_shared<const Settings>(file.isObject() ? file.asObject() : json::Object());
        m_latest = loaded;
        m_run = loaded;
        m_runVersion = ++m_latestVersion;
    }
    const bool valid = loaded->valid();
    if (valid) {
        g_LogVerbose = loaded->mustTrace();
        Inet::ThreadInet::g_curlDbgLog = loaded->enableCurlDbgLog();
    }
    {
        std::lock_guard lock(m_expiryMutex);
        m_nextExpiry = fs::file_time_type::min(); // the expiry may differ: list the folders again
    }
    m_running = valid;
    return valid;
}

std::shared_ptr<const Settings> Config::latest() const
{
    std::lock_guard lock(m_settingsMutex);
    return m_latest;
}

bool Config::runIsLatest() const
{
    std::lock_guard lock(m_settingsMutex);
    return m_runVersion == m_latestVersion;
}

Config::Change Config::change(const SettingsEdit& edit)
{
    std::lock_guard lock(m_settingsMutex);
    auto draft = std::make_shared<Settings>(*m_latest);
    if (!edit(*draft))
        return Change::Declined;
    if (!Platform::inst().saveCfg(draft->serialize(), {}, Settings::OLD_CFG_FILE_PATH()))
        return Change::NotSaved;
    m_latest = std::move(draft);
    ++m_latestVersion;
    return Change::Saved;
}

void Config::stopRunning()
{
    m_running = false;
    std::lock_guard lock(m_listenersMutex);
    for (const auto& [id, onRunningChanged] : m_listeners)
        onRunningChanged();
}

namespace {

using FileTime = fs::file_time_type;

// When an entry written at `written` expires, without overflowing for a far-future write time.
FileTime expiryOf(FileTime written, FileTime::duration expiry)
{
    return written > FileTime::max() - expiry ? FileTime::max() : written + expiry;
}

} // namespace

void Config::purgeExpiredBackups(const fs::path& justKept) const
{
    const Settings& s = settings();
    if (s.backupExpireSecs() == Settings::BACKUP_NO_EXPIRE)
        return;
    const FileTime::duration expiry = std::chrono::seconds(s.backupExpireSecs());
    // A failed removal is tried again this much later, not at every item.
    constexpr FileTime::duration RETRY_FAILED_REMOVAL = std::chrono::minutes(1);
    std::lock_guard lock(m_expiryMutex);
    if (!justKept.empty()) {
        std::error_code ec;
        const FileTime written = fs::last_write_time(justKept, ec);
        if (!ec)
            m_nextExpiry = std::min(m_nextExpiry, expiryOf(written, expiry));
    }
    const FileTime now = FileTime::clock::now();
    if (now < m_nextExpiry)
        return;
    FileTime next = FileTime::max();
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            std::error_code entryError;
            const auto written = entry.last_write_time(entryError);
            // The rejected folder lives inside the backup folder and expires on its own terms.
            if (entryError || entry.path() == s.rejectedDir())
                continue;
            const FileTime expires = expiryOf(written, expiry);
            if (expires >= now) {
                next = std::min(next, expires);
                continue;
            }
            Log::line(LogPriority::Notice) << "Deleting expired backup item " << logQuoted(entry.path());
            // Through descriptors: a name in the folder is never followed.
            Platform::removeTree(entry.path(), entryError);
            if (entryError) {
                Log::line(LogPriority::Warning) << "Failed to delete expired backup item " << logQuoted(entry.path())
                                                << ". Error: " << entryError.message();
                next = std::min(next, now + RETRY_FAILED_REMOVAL);
            }
        }
    }
    m_nextExpiry = next;
}
