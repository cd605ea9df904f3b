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
    json::Value file = Platform::inst().loadCfg({}, Settings::OLD_CFG_FILE_PATH());
    const json::Object cfg = file.isObject() ? file.asObject() : json::Object();
    m_settings = std::make_unique<Settings>(cfg);
    const bool valid = m_settings->valid();
    if (valid) {
        g_LogVerbose = m_settings->mustTrace();
        Inet::ThreadInet::g_curlDbgLog = m_settings->enableCurlDbgLog();
    }
    m_running = valid;
    return valid;
}

void Config::stopRunning()
{
    bool expected = true;
    if (!m_running.compare_exchange_strong(expected, false))
        return;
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
