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
    json::Value file = Platform::inst().loadCfg({}, Settings::OLD_CFG_FILE_PATH(), &m_loadProblem);
    const json::Object cfg = file.isObject() ? file.asObject() : json::Object();
    auto loaded = std::make_shared<const Settings>(cfg);
    const bool valid = loaded->valid();
    if (valid) {
        g_LogVerbose = loaded->mustTrace();
        Inet::ThreadInet::g_curlDbgLog = loaded->enableCurlDbgLog();
    }
    {
        std::lock_guard lock(m_settingsMutex);
        m_latest = loaded;
        m_run = std::move(loaded);
        m_runVersion = ++m_latestVersion;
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

Config::Change Config::change(const Edit& edit)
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

void Config::purgeExpiredBackups() const
{
    const Settings& s = settings();
    if (s.backupExpireSecs() == Settings::BACKUP_NO_EXPIRE)
        return;
    const auto expiry = std::chrono::seconds(s.backupExpireSecs());
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            std::error_code entryError;
            const auto written = entry.last_write_time(entryError);
            // The rejected folder lives inside the backup folder and expires on its own terms.
            if (entryError || entry.path() == s.rejectedDir() || written + expiry >= now)
                continue;
            Log::line(LogPriority::Notice) << "Deleting expired backup item " << quoted(entry.path());
            fs::remove_all(entry.path(), entryError);
            if (entryError)
                Log::line(LogPriority::Warning) << "Failed to delete expired backup item " << quoted(entry.path())
                                                << ". Error: " << entryError.message();
        }
    }
}
