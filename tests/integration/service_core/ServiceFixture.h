#pragma once
// Runs a CVZuziSvc in this process with its own folders and a stand-in for the upload server
// conversation, so the life of items can be watched from the outside: folders, log, uploads.

#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "service/core/CVZuziSvc.h"
#include "service/upload/UploadThreadFunc.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace cvtest {

// What the stand-in session answers for one attempt.
struct AttemptResult {
    bool uploaded = true;
    RetryOrder retryOrder{};
};

// Records every attempt; the test decides each answer.
class SessionRecorder {
public:
    using Decide = std::function<AttemptResult(const fs::path& outPath, int attempt)>;

    void decideWith(Decide decide)
    {
        std::lock_guard lock(m_mutex);
        m_decide = std::move(decide);
    }
    AttemptResult attempt(const fs::path& outPath, bool present)
    {
        std::lock_guard lock(m_mutex);
        const int n = ++m_attempts[outPath];
        m_order.push_back(outPath);
        if (!present)
            m_missing.push_back(outPath);
        return m_decide ? m_decide(outPath, n) : AttemptResult{};
    }
    int attempts(const fs::path& outPath) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_attempts.find(outPath);
        return it == m_attempts.end() ? 0 : it->second;
    }
    std::vector<fs::path> order() const
    {
        std::lock_guard lock(m_mutex);
        return m_order;
    }
    std::map<fs::path, int> allAttempts() const
    {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }
    std::vector<fs::path> missing() const
    {
        std::lock_guard lock(m_mutex);
        return m_missing;
    }

private:
    mutable std::mutex m_mutex;
    Decide m_decide;
    std::map<fs::path, int> m_attempts;
    std::vector<fs::path> m_order;
    std::vector<fs::path> m_missing;
};

class RecordingSession : public UploadSessionI {
public:
    RecordingSession(fs::path outPath, SessionRecorder& recorder, UploadProgress progress)
        : m_outPath(std::move(outPath)), m_recorder(recorder), m_progress(std::move(progress))
    {
    }
    boost::asio::awaitable<bool> upload(ItemWait) override
    {
        const AttemptResult r = m_recorder.attempt(m_outPath, fs::exists(m_outPath));
        m_retryOrder = r.retryOrder;
        if (r.uploaded)
            *m_progress = 1000;
        co_return r.uploaded;
    }
    RetryOrder retryOrder() const override { return m_retryOrder; }

private:
    fs::path m_outPath;
    SessionRecorder& m_recorder;
    UploadProgress m_progress;
    RetryOrder m_retryOrder;
};

// These tests meet no server: a key in PEM form that no one needs to read.
inline constexpr const char* FAKE_PUBLIC_KEY = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";

// The service's folders and configuration file for one test.
struct ServiceFolders {
    TempDir root;
    fs::path in = root.path() / "Incoming";
    fs::path out = root.path() / "Outgoing";
    fs::path backup = root.path() / "Backup";

    // Writes the configuration file the service reads; `extra` members override the defaults.
    void writeConfig(const json::Object& extra = {}) const
    {
        json::Object cfg;
        cfg.set("AccountId", "acct").set("SpoolerId", 5).set("KeyId", 7).set("PublicKey", FAKE_PUBLIC_KEY);
        cfg.set("ReceiveFolder", in.string()).set("SpoolFolder", out.string()).set("BackupFolder", backup.string());
        cfg.set("ConcurrentUploads", 2);
        for (const char* key :
             {"AccountId", "SpoolerId", "KeyId", "PublicKey", "ReceiveFolder", "SpoolFolder", "BackupFolder",
              "ConcurrentUploads", "BackupExpireSecs", "IgnoredExtension", "EnableLogging"})
            if (!extra.get(key).isAbsent())
                cfg.set(key, extra.get(key));
        ASSERT_TRUE(ConfigFiles::saveCfg(cfg, ProductPaths::defCfgPath()));
    }
};

// A service running on a thread of its own for the length of a test.
class RunningService {
public:
    explicit RunningService(SessionRecorder& recorder)
        : m_svc([&recorder](ItemOnDisk& onDisk, UploadRunI&, UploadReportsI&, ItemHandle, UploadProgress progress) {
              return std::make_unique<RecordingSession>(onDisk.path(), recorder, std::move(progress));
          })
    {
    }
    ~RunningService() { stop(); }

    bool start()
    {
        if (!m_svc.initSvc())
            return false;
        m_thread = std::thread([this] {
            m_svc.runSvc();
            m_returned = true;
        });
        return true;
    }
    // Asks for the stop and reports whether runSvc returned within the time.
    bool stop(std::chrono::milliseconds within = 10s)
    {
        if (!m_thread.joinable())
            return true;
        m_svc.stopSvc();
        const bool returned = waitFor([this] { return m_returned.load(); }, within);
        m_thread.join();
        return returned;
    }
    CVZuziSvc& svc() { return m_svc; }

private:
    CVZuziSvc m_svc;
    std::thread m_thread;
    std::atomic<bool> m_returned{false};
};

// Notes the length of every wait items ask for. The first `shortWaits` last a moment, so that a
// table of waits runs through in no time; later ones last as long as asked (a stop ends them).
// It must outlive the service whose waits it sees.
class WaitRecorder {
public:
    WaitRecorder()
    {
        UploadThreadFunc::setWaitHook([this](std::chrono::milliseconds asked) {
            std::lock_guard lock(m_mutex);
            m_asked.push_back(asked);
            return m_asked.size() <= m_shortWaits ? 1ms : asked;
        });
    }
    void shorten(std::size_t shortWaits)
    {
        std::lock_guard lock(m_mutex);
        m_shortWaits = shortWaits;
    }
    ~WaitRecorder() { UploadThreadFunc::setWaitHook({}); }
    WaitRecorder(const WaitRecorder&) = delete;
    WaitRecorder& operator=(const WaitRecorder&) = delete;

    std::vector<std::chrono::milliseconds> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::int64_t> secs() const
    {
        std::vector<std::int64_t> whole;
        for (const auto length : asked())
            whole.push_back(std::chrono::duration_cast<std::chrono::seconds>(length).count());
        return whole;
    }
    bool reach(std::size_t count, std::chrono::milliseconds within = 10s) const
    {
        return waitFor([&] { return asked().size() >= count; }, within);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_asked;
    std::size_t m_shortWaits = 0;
};

// Tests look for their own lines: what earlier tests of this process wrote lies before the mark.
inline LogMark& serviceLogMark()
{
    static LogMark mark(Log::getLogFilePath(), LogMark::Start);
    return mark;
}
inline void truncateServiceLog() { serviceLogMark() = LogMark(Log::getLogFilePath()); }
inline std::string serviceLog() { return serviceLogMark().text(); }
inline bool logHas(const std::string& text) { return serviceLogMark().has(text); }
inline bool waitForLog(const std::string& text, std::chrono::milliseconds within = 10s)
{
    return serviceLogMark().waitFor(text, within);
}

// A test of the service core with a fresh log mark, its folders, a recorded session and recorded
// waits; start() runs the service on the configuration given.
struct ServiceTest : ::testing::Test {
    ServiceTest() { truncateServiceLog(); }
    ServiceFolders folders;
    SessionRecorder recorder;
    WaitRecorder waits; // outlives the service
    std::unique_ptr<RunningService> service;

    void start(const json::Object& cfg = {})
    {
        folders.writeConfig(cfg);
        service = std::make_unique<RunningService>(recorder);
        ASSERT_TRUE(service->start());
    }
};

} // namespace cvtest
