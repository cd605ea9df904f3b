#pragma once

#include "foundation/Subscription.h"
#include "service/upload/ExpiredBackups.h"
#include "service/upload/ItemOnDisk.h"
#include "service/upload/UploadHost.h"
#include "service/upload/UploadSession.h"
#include "service/upload/UploadedMark.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// One file or folder on its way to the server, run as a coroutine on the worker pool: waits until
// the item is complete and released, moves it to Outgoing, runs upload attempts with growing
// waits, then backs it up, files it as rejected, or deletes it. Every wait is a timer: a waiting
// item holds no worker thread, so the pool's threads bound the items being worked on, not the
// items waiting. Once the server is done with an item (verified or rejected) it is marked so in
// Outgoing and disposed of until that succeeds: it never goes up again, not after a restart either.
class UploadThreadFunc : public std::enable_shared_from_this<UploadThreadFunc> {
public:
    class FileNotFoundExc : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The waits grow from 4 s; at 6 hours and more the item is given up (about 13.6 h in all).
    static constexpr std::int64_t GIVE_UP_WAIT_SECS = 21'600;
    // Retry waits between attempts grow up to 1534 s and stay there.
    static constexpr std::int64_t MAX_GROWING_WAIT_SECS = 1'500;
    // A disposal that failed this often is reported (log and mail); it is still tried again.
    static constexpr int DISPOSAL_FAILURES_REPORTED = 3;
    // A mail about an uploaded folder that left entries out names this many of them.
    static constexpr std::size_t LEFT_OUT_NAMED_IN_MAIL = 20;

    // Disposal keeps done items in the folders `expiredBackups` purges.
    UploadThreadFunc(UploadRunI& run, UploadReportsI& reports, ExpiredBackups& expiredBackups,
                     boost::asio::io_context& io, std::filesystem::path path, ItemFoundIn where);
    UploadThreadFunc(const UploadThreadFunc&) = delete;
    UploadThreadFunc& operator=(const UploadThreadFunc&) = delete;
    ~UploadThreadFunc();

    const std::filesystem::path& path() const { return m_path; }
    const UploadProgress& progress() const { return m_progress; }
    // What the item is known by in its reports.
    ItemHandle handle() const { return m_handle; }

    // Starts the item's task on the pool; it ends when the item is done or the run is over.
    void start();
    // Something changed the item in Incoming (its writer closed it): while it waits there to be
    // released, it looks again at once. A look that finds it still busy does not count against
    // the readiness schedule, which goes on for items that stay open.
    void lookAgain();
    // Asked by an operator: while the item waits after a failed attempt, move or disposal, it is
    // tried again at once. A move that fails again keeps the schedule it had.
    void retryNow();

    // For tests: sees the length of every wait an item asks for and returns the length to wait.
    using WaitHook = std::function<std::chrono::milliseconds(std::chrono::milliseconds asked)>;
    static void setWaitHook(WaitHook hook);

private:
    // A wait between attempts ends with the run; one inside a session (a back-off, a retry of
    // its closing) goes on while the service only takes a new configuration.
    enum class WaitEnds { WithRun, WithTransfers };

    static boost::asio::awaitable<void> run(std::shared_ptr<UploadThreadFunc> self);
    boost::asio::awaitable<void> wait(std::chrono::milliseconds length, WaitEnds ends, WaitReason why);
    bool mustEnd(WaitEnds ends) const;
    // `retriedNow`: an operator cut the wait before it short; a failure then keeps the schedule.
    bool moveToOutgoing(bool retriedNow);
    bool isItemReady();
    // Makes the moved item the service's before anything in it is read; false when the item
    // itself is no file or folder of its own: it is then rejected.
    bool takeItem();
    bool isFolderSettled();
    void growWait();
    boost::asio::awaitable<void> tryUpload(UploadSessionI& session);
    void markDone();
    // Tells the log and the people mailed which entries of a verified folder did not go up.
    void tellLeftOut(const std::vector<std::string>& leftOut) const;
    // One try to back up, file or delete a done item; false (the wait grown) when it failed.
    bool disposeDone();

    UploadRunI& m_run;
    UploadReportsI& m_reports;
    ExpiredBackups& m_expiredBackups;
    const ItemHandle m_handle;
    const std::filesystem::path m_path;
    ItemOnDisk m_onDisk; // in Outgoing
    std::int64_t m_waitSecs = 1;
    bool m_fromIncoming;
    // What the server made of the item, once it is done with it; it is then only disposed of.
    std::optional<UploadedMark::Outcome> m_done;
    std::string m_rejectionCause; // the server's answer that rejected the item, if any
    int m_disposalFailures = 0;
    // Names, sizes and modification times below a folder at its last readiness check.
    using FolderSnapshot = std::vector<std::tuple<std::string, std::uint64_t, std::int64_t>>;
    std::optional<FolderSnapshot> m_folderSnapshot;
    UploadProgress m_progress;
    // The item's code and its timer run on the strand; a stop cancels the timer there.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer;
    WaitEnds m_waitEnds = WaitEnds::WithRun;     // of the current wait; on the strand
    bool m_waiting = false;                      // in a wait; on the strand
    bool m_lookingEarly = false;                 // the readiness wait was cut short by lookAgain; on the strand
    WaitReason m_waitKind = WaitReason::Release; // why the item waits before its next attempt; on the strand
    bool m_retriedNow = false;                   // that wait was cut short by retryNow; on the strand
    Subscription m_waker;                        // last: ended before the timer goes
};
