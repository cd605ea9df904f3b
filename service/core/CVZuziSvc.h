#pragma once

#include "common/commands/ServiceStatus.h"
#include "foundation/json/Json.h"
#include "foundation/service/Service.h"
#include "service/core/BandwidthLimiter.h"
#include "service/core/ClientListener.h"
#include "service/core/Config.h"
#include "service/core/MetricsFile.h"
#include "service/core/Notices.h"
#include "service/core/ScheduledItems.h"
#include "service/core/SvcControl.h"
#include "service/core/SvcState.h"
#include "service/upload/ExpiredBackups.h"
#include "service/upload/UploadHost.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class DirMonitor;
class ThreadPool;
namespace Encrypt {
class InitOpenSSL;
}

// The upload service: its running configuration, the state machine, the main loop, the worker
// pool and the folder monitor. The scheduled items are kept in a registry of their own, which the
// items report to; what the operators are told goes through the notices.
class CVZuziSvc : public Service::I, public UploadRunI, public SvcControlI {
public:
    // Without a listener factory the service answers no client (tests of the core alone).
    explicit CVZuziSvc(UploadSessionFactory makeSession, ClientListenerFactory makeListener = {});
    ~CVZuziSvc() override;

    bool init4Upkeep() override;
    bool initSvc() override;
    void runSvc() override;
    void stopSvc() override;
    void reloadSvc() override;
    const std::string& svcName() const override { return m_name; }
    const std::string& svcDescription() const override { return m_description; }

    // What clients may ask (SvcControl.h); state requests come from the server and the host too.
    bool changeState(SvcState requested) override;
    Save saveSettings(const SettingsEdit& edit, Deletion deletion, std::string* deleting) override;
    // A save that deletes nothing kept.
    Save saveSettings(const SettingsEdit& edit) { return saveSettings(edit, Deletion::Refused, nullptr); }
    PauseOrder orderPause(bool discard, const std::string& by) override;
    std::uint64_t cleaningsDone() const override;
    std::optional<Ipc::DiscardedItems> waitForCleaning(std::uint64_t cleaningsDone,
                                                       std::chrono::milliseconds within) const override;
    SvcState state() const override;
    bool paused() const override;
    Ipc::PauseReason pauseReason() const override;
    // The scheduled items' totals, and what waits in Incoming and Outgoing.
    Ipc::ServiceTotals totals() const override;
    unsigned activeUploadCount() const override { return m_items.count(); }
    std::shared_ptr<const Settings> latestSettings() const override { return m_config.latest(); }
    void reportUploads(json::Object& response) const override { m_items.reportUploads(response); }
    Ipc::Retry::Report retryNow(const std::vector<std::string>& names) override { return m_items.retryNow(names); }
    bool checkFolders(const Settings& s, std::string* error) const override;

    Config& config() { return m_config; }
    const Config& config() const { return m_config; }
    // The upload bandwidth limit in force now and until when.
    Bandwidth::InForce bandwidthInForce() const { return m_bandwidth.inForce(); }
    // The length of the current (or last) pause.
    std::uint32_t pauseSecs() const { return m_pauseSecs; }

    // What upload items need of the service.
    bool running() const override { return m_config.running(); }
    bool transfersMayContinue() const override;
    Subscription subscribeRunningChange(std::function<void()> listener) override;
    const Settings& settings() const override { return m_config.settings(); }
    bool saveSettingsChange(const SettingsEdit& edit, std::string& refusal) override;
    bool incomingMayBeTaken() override;
    // For the items and the clients alike.
    void notify(const std::string& body, const Settings* settings = nullptr) const override
    {
        m_notices.mail(body, settings);
    }
    void notifyAboutItem(const std::string& kind, const std::string& body) const override
    {
        m_notices.mailAboutItem(kind, body);
    }
    void serverReconfigured() override;
    void serverPaused(std::uint32_t secs) override;
    std::unique_ptr<UploadSessionI> makeSession(ItemOnDisk& onDisk, ItemHandle item, UploadProgress progress) override;

    // Scheduling of upload items.
    bool mustSchedule(const std::filesystem::path& path) const;
    // The path changed in Incoming: an item of it waiting there to be released looks again now.
    void lookAgainAt(const std::filesystem::path& path) const { m_items.lookAgainAt(path); }
    void scheduleItem(const std::filesystem::path& path, ItemFoundIn where);
    // What fleet monitoring sees now.
    ServiceFigures figures() const { return m_items.figures(); }

    // For tests: runs on the main loop after each re-initialisation has read the settings.
    static void setReinitHook(std::function<void()> hook);

    // Checks (and creates) the run's three folders; the error text goes to *error when given.
    bool checkFolders(std::string* error = nullptr) const { return checkFolders(m_config.settings(), error); }

private:
    // A pause asked for with `why`; an order (an administrator's, the server's) holds until it
    // is lifted or ends, a pause for the settings ends with settings that let the service run.
    // With `stored`, a pause granted is also stored (under the state lock, as a resume removes it,
    // so the two never cross); whether that worked goes to *stored.
    bool requestState(SvcState requested, std::uint32_t pauseSecs, Ipc::PauseReason why, bool* stored = nullptr);
    // The state change a new latest version of the settings asks for: a run, or a pause that
    // waits for settings that let it run, takes it up now; an ordered pause holds it. A run
    // whose settings lack only the latest bandwidth limit goes on: the upload budget holds it.
    Save takeUpLatestSettings();
    // Fills `whyNot` when the run cannot start.
    bool prepareForRunning(Ipc::PauseReason& whyNot);
    // Why a shared Incoming must not be used now (it lacks the kernel's link protections), or "".
    std::string incomingRisk() const;
    void runUploads();
    void scanForLeftovers();
    // The Outgoing folders the service used before the one of this run that may still hold
    // items; a run moves their items into its own before it lists it, and records what is left.
    std::vector<std::filesystem::path> earlierOutgoingFolders() const;
    void takeInEarlierOutgoing(const std::vector<std::filesystem::path>& earlier);
    // The Outgoing folders whose items the status counts: the latest settings' and earlier ones.
    std::vector<std::filesystem::path> outgoingFoldersShown(const Settings& latest) const;
    void runPaused();
    void cleanFolders();
    // A start takes up an administrator's pause stored before it: the service stays paused.
    void takeUpStoredPause();
    void endRun();
    // What the service's state adds to the figures: its run, its pause and its folders.
    void addStateFigures(ServiceFigures& f) const;

    const std::string m_name = "Corvane Zuzi";
    const std::string m_description = "Service used for reliable upload to Tarnell servers.";
    const UploadSessionFactory m_makeSession;
    const ClientListenerFactory m_makeListener;

    Config m_config;
    BandwidthLimiter m_bandwidth{m_config}; // the budget of every upload, from the latest settings
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<DirMonitor> m_monitor;
    std::shared_ptr<ClientListenerI> m_listener;
    SvcState m_state = SvcState::Running;
    std::atomic<bool> m_paused{true};
    std::atomic<std::uint32_t> m_pauseSecs{UNLIMITED_PAUSE_SECS}; // set with the state
    Ipc::PauseReason m_pauseReason;                               // guarded by the state lock
    mutable std::mutex m_stateMutex;
    // The record of Outgoing folders (the run's first), as last read or written.
    std::vector<std::filesystem::path> m_outgoingFolders;
    mutable std::mutex m_outgoingMutex;
    std::condition_variable m_stateCond;
    mutable std::condition_variable m_cleanedCond; // a discarding is over, or the service stops
    std::uint64_t m_cleanings = 0;                 // guarded by the state lock, as is the next
    Ipc::DiscardedItems m_lastDiscarded;
    std::unique_ptr<Encrypt::InitOpenSSL> m_openSslInit;
    const Notices m_notices{m_config, [this] { return state() == SvcState::ShuttingDown; }};
    ExpiredBackups m_expiredBackups;
    // Last: the thread of its metrics file ends first.
    ScheduledItems m_items{m_bandwidth, [this](ServiceFigures& f) { addStateFigures(f); }};
};
