#pragma once

#include "foundation/json/Json.h"
#include "foundation/service/Service.h"
#include "service/core/Config.h"
#include "service/core/SvcState.h"
#include "service/upload/UploadHost.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class DirMonitor;
class ThreadPool;
class CVZuziSvc;
namespace Encrypt { class InitOpenSSL; }

// What answers the clients: made once the service has first initialised, refreshed with the
// settings of every (re)initialisation, shut down when the service's run ends.
class ClientListenerI {
public:
    virtual ~ClientListenerI() = default;
    // Throws when no listener can be opened at all.
    virtual void refresh(const Settings& settings) = 0;
    // Stops answering; no handler runs once this returns.
    virtual void shutdown() = 0;
};
using ClientListenerFactory = std::function<std::shared_ptr<ClientListenerI>(CVZuziSvc& svc)>;

// The upload service: its running configuration, the state machine, the main loop, the worker
// pool, the folder monitor and the bookkeeping of scheduled upload items.
class CVZuziSvc : public Service::I, public UploadHostI {
public:
    static constexpr std::uint32_t UNLIMITED_PAUSE_SECS = 276'825'600; // about 8.8 years

    // Without a listener factory the service answers no client (tests of the core alone).
    explicit CVZuziSvc(UploadSessionFactory makeSession, ClientListenerFactory makeListener = {});
    ~CVZuziSvc() override;

    bool init4Upkeep() override;
    bool initSvc() override;
    void runSvc() override;
    void stopSvc() override;
    const std::string& svcName() const override { return m_name; }
    const std::string& svcDescription() const override { return m_description; }

    // State requests from clients, the server and the host; false when refused.
    bool changeState(SvcState requested);
    SvcState state() const;
    bool paused() const;
    unsigned activeUploadCount() const;

    Config& config() { return m_config; }
    void setPauseSecs(std::uint32_t secs) { m_pauseSecs = secs; }
    std::uint32_t pauseSecs() const { return m_pauseSecs; }

    // What upload items need of the service.
    bool running() const override { return m_config.running(); }
    bool transfersMayContinue() const override;
    Subscription subscribeRunningChange(std::function<void()> listener) override;
    const Settings& settings() const override { return m_config.settings(); }
    void notify(const std::string& body, const Settings* settings = nullptr) const override;
    void serverReconfigured() override;
    void serverPaused(std::uint32_t secs) override;
    std::unique_ptr<UploadSessionI> makeSession(const std::filesystem::path& outPath, UploadProgress progress) override;
    void unscheduleItem(const std::filesystem::path& path, const UploadProgress& progress) override;
    void purgeExpiredBackups() const override { m_config.purgeExpiredBackups(); }

    // Scheduling of upload items.
    bool mustSchedule(const std::filesystem::path& path) const;
    void scheduleItem(const std::filesystem::path& path, bool fromIncoming);
    void reportUploads(json::Object& response) const;

    // Checks (and creates) the three folders; the error text goes to *error when given.
    bool checkFolders(std::string* error = nullptr) const { return checkFolders(m_config.settings(), error); }
    // The same for any configuration (the configuration test uses it).
    static bool checkFolders(const Settings& s, std::string* error);

private:
    struct PathHash {
        std::size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
    };
    using Scheduled = std::unordered_multimap<std::filesystem::path, UploadProgress, PathHash>;

    bool prepareForRunning();
    void runUploads();
    void scanForLeftovers();
    static void removePartialArchive(const std::filesystem::path& path);
    void runPaused();
    void cleanFolders();
    void endRun();

    const std::string m_name = "Corvane Zuzi";
    const std::string m_description = "Service used for reliable upload to Tarnell servers.";
    const UploadSessionFactory m_makeSession;
    const ClientListenerFactory m_makeListener;

    Config m_config;
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<DirMonitor> m_monitor;
    std::shared_ptr<ClientListenerI> m_listener;
    SvcState m_state = SvcState::Running;
    std::atomic<bool> m_paused{true};
    std::atomic<std::uint32_t> m_pauseSecs{UNLIMITED_PAUSE_SECS};
    Scheduled m_scheduled;
    mutable std::mutex m_uploadsMutex;
    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateCond;
    std::unique_ptr<Encrypt::InitOpenSSL> m_openSslInit;
};
