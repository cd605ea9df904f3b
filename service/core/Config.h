#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "foundation/Subscription.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What taking up `after` in place of `before` would delete that nothing brings back: the items
// kept in Backup and its rejected folder, once backups are turned off (they go at the next
// run). Its reason, or nothing when the change deletes nothing.
std::optional<std::string> deletionBy(const Settings& before, const Settings& after);

// Whether a change may delete what the service keeps (see deletionBy).
enum class Deletion { Refused, Accepted };

// The last time the configuration file was read: at the start, or at a reload (a hang-up).
struct FileReading {
    enum class When { Start, Reload };
    // Applied: its settings were taken up; Unchanged: they were those in force already;
    // Refused: the service went on with the settings it had (at the start: it stays paused).
    enum class Outcome { Applied, Unchanged, Refused };
    When when = When::Start;
    Outcome outcome = Outcome::Applied;
    std::int64_t at = 0; // seconds since 1970
    std::filesystem::path file;
    std::vector<std::string> findings; // why it was refused
};

// The service's configuration and its only writer: versioned settings (the latest is what the
// file holds), the settings of the current run, and the running flag of that run. Dropping the
// flag tells every subscribed listener (the folder monitor, each upload item) to stop waiting.
class Config : NoCopyAssignMove {
public:
    // Called under the listener lock: must not subscribe, end a subscription or take the state
    // lock. The subscription is ended before anything the listener uses goes away.
    using RunningChangeListener = std::function<void()>;
    [[nodiscard]] Subscription subscribe(RunningChangeListener onRunningChanged);

    // Reads and checks the configuration file, makes what it holds the latest version and the
    // run's, and raises the running flag: a file with findings keeps the run that is prepared
    // next paused, with them as its reason. Main loop only, between runs.
    void loadSettings();
    // What the check of the file the run was read from found ("FILE:LINE:COL: error: ..." each),
    // but for missing account keys, which the run reports itself: while there is any, the service
    // must not run on the defaults it fell back to. Main loop only.
    const std::vector<std::string>& fileFindings() const { return m_fileFindings; }
    // Reads and checks the configuration file again (a hang-up): a file without findings that
    // differs from the latest version (or mends the findings the run was read with) and deletes
    // nothing (deletionBy) becomes the latest version, and true says the run must take it up;
    // otherwise the latest version stays and the log says why.
    bool reloadFile();
    // The last reading of the configuration file, by loadSettings or reloadFile; none before the first.
    std::optional<FileReading> lastReading() const;
    // Drops the running flag and tells the listeners, on every state change: waits that go on
    // while the service takes a new configuration end at the next change.
    void stopRunning();
    bool running() const { return m_running; }
    const std::atomic<bool>& runningFlag() const { return m_running; }
    // The run's settings; replaced only between runs, while no upload item is alive.
    const Settings& settings() const { return *m_run; }
    // The latest settings, for any thread.
    std::shared_ptr<const Settings> latest() const;
    // False once a change was saved after the run took its settings.
    bool runIsLatest() const;
    // True when the latest settings differ from the run's in the bandwidth limit alone, which
    // the upload budget reads from the latest: the run goes on with them.
    bool runLacksOnlyTheLatestBandwidth() const;

    enum class Change { Saved, Declined, Refused, NotSaved };
    // Read, edit and write under one lock, so that no change is lost or overwritten by another.
    // The draft becomes the latest version only once the file holds it. A draft that would
    // delete what the service keeps is Refused unless `deletion` accepts it; either way
    // *deleting (when given) receives what it deletes.
    Change change(const SettingsEdit& edit, Deletion deletion, std::string* deleting = nullptr);

private:
    std::atomic<bool> m_running{false};
    // Notes the outcome of a reload, under the settings lock.
    void noteReload(FileReading::Outcome outcome, std::vector<std::string> findings);

    // The configuration file as the last save wrote it, when nothing in what it wrote was found
    // wrong: while the file is so, a re-initialisation takes the latest settings as they are
    // rather than reading back the file they were written to.
    struct FileStamp {
        std::filesystem::file_time_type written;
        std::uintmax_t bytes = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static std::optional<FileStamp> stampOf(const std::filesystem::path& file);

    mutable std::mutex m_settingsMutex; // guards the seven below
    std::optional<FileStamp> m_savedFile;
    std::vector<std::string> m_fileFindings;
    std::optional<FileReading> m_lastReading;
    std::shared_ptr<const Settings> m_latest;
    std::uint64_t m_latestVersion = 0;
    std::shared_ptr<const Settings> m_run;
    std::uint64_t m_runVersion = 0;
    std::mutex m_listenersMutex;
    std::uint64_t m_lastListenerId = 0;
    std::map<std::uint64_t, RunningChangeListener> m_listeners;
};
