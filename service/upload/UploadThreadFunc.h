#pragma once

#include "service/core/Config.h"
#include "service/upload/UploadSession.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>

class CVZuziSvc;

// One file or folder on its way to the server, run as one task of the worker pool: waits until
// the item is complete and released, moves it to Outgoing, runs upload attempts with growing
// waits, then backs it up, files it as rejected, or deletes it.
class UploadThreadFunc {
public:
    class FileNotFoundExc : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The waits grow from 4 s; at 6 hours and more the item is given up (about 13.6 h in all).
    static constexpr std::int64_t GIVE_UP_WAIT_SECS = 21'600;
    // Retry waits between attempts grow up to 1534 s and stay there.
    static constexpr std::int64_t MAX_GROWING_WAIT_SECS = 1'500;

    UploadThreadFunc(CVZuziSvc& svc, std::filesystem::path path, bool fromIncoming);
    UploadThreadFunc(const UploadThreadFunc&) = delete;
    UploadThreadFunc& operator=(const UploadThreadFunc&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const UploadProgress& progress() const { return m_progress; }

    // The task: runs on a worker thread until the item is done or the run ends.
    void run();

private:
    class WakerUpper : public Config::RunningChangeListenerI {
    public:
        WakerUpper(Config& config, UploadThreadFunc& item) : RunningChangeListenerI(config), m_item(item) {}
        void onRunningChanged() override;

    private:
        UploadThreadFunc& m_item;
    };

    bool moveToOutgoing();
    bool isItemReady() const;
    bool tryUpload(UploadSessionI& session);
    void rejected();
    std::filesystem::path disposeItem(const std::filesystem::path& folder);
    void waitBeforeNextAttempt();

    CVZuziSvc& m_svc;
    const std::filesystem::path m_path;
    std::filesystem::path m_outPath;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::int64_t m_waitSecs = 1;
    bool m_fromIncoming;
    UploadProgress m_progress;
    WakerUpper m_waker;
};
