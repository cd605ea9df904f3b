#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

// The service's running configuration: the current settings and the running flag of the current
// run. Dropping the flag tells every registered listener (the folder monitor, each upload item)
// to stop waiting.
class Config : NoCopyAssignMove {
public:
    class RunningChangeListenerI {
    public:
        explicit RunningChangeListenerI(Config& config);
        virtual ~RunningChangeListenerI();
        RunningChangeListenerI(const RunningChangeListenerI&) = delete;
        RunningChangeListenerI& operator=(const RunningChangeListenerI&) = delete;
        // Called under the listener lock: must not register listeners or take the state lock.
        virtual void onRunningChanged() = 0;

    protected:
        Config& m_config;
    };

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
    std::unordered_set<RunningChangeListenerI*> m_listeners;
};
