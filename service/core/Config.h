#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "foundation/Subscription.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The service's running configuration: the current settings and the running flag of the current
// run. Dropping the flag tells every subscribed listener (the folder monitor, each upload item)
// to stop waiting.
class Config : NoCopyAssignMove {
public:
    // Called under the listener lock: must not subscribe, end a subscription or take the state
    // lock. The subscription is ended before anything the listener uses goes away.
    using RunningChangeListener = std::function<void()>;
    [[nodiscard]] Subscription subscribe(RunningChangeListener onRunningChanged);

    // Reads the configuration file; the running flag becomes the validity of what was read.
    bool loadSettings();
    // Drops the running flag; the caller that drops it tells the listeners.
    void stopRunning();
    bool running() const { return m_running; }
    const std::atomic<bool>& runningFlag() const { return m_running; }
    // Replaced only between runs, while no upload item is alive.
    const Settings& settings() const { return *m_settings; }

    // Deletes Backup and Rejected entries older than the backup expiry.
    void purgeExpiredBackups() const;

private:
    std::atomic<bool> m_running{false};
    std::unique_ptr<Settings> m_settings;
    std::mutex m_listenersMutex;
    std::uint64_t m_lastListenerId = 0;
    std::map<std::uint64_t, RunningChangeListener> m_listeners;
};
