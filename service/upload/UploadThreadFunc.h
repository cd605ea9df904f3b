#pragma once

#include "foundation/Subscription.h"
#include "service/upload/UploadHost.h"
#include "service/upload/UploadSession.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

// One file or folder on its way to the server, run as a coroutine on the worker pool: waits until
// the item is complete and released, moves it to Outgoing, runs upload attempts with growing
// waits, then backs it up, files it as rejected, or deletes it. Every wait is a timer: a waiting
// item holds no worker thread, so the pool's threads bound the items being worked on, not the
// items waiting.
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

    UploadThreadFunc(UploadHostI& host, boost::asio::io_context& io, std::filesystem::path path, bool fromIncoming);
    UploadThreadFunc(const UploadThreadFunc&) = delete;
    UploadThreadFunc& operator=(const UploadThreadFunc&) = delete;
    ~UploadThreadFunc();

    const std::filesystem::path& path() const { return m_path; }
    const UploadProgress& progress() const { return m_progress; }

    // Starts the item's task on the pool; it ends when the item is done or the run is over.
    void start();

    // For tests: sees the length of every wait an item asks for and returns the length to wait.
    using WaitHook = std::function<std::chrono::milliseconds(std::chrono::milliseconds asked)>;
    static void setWaitHook(WaitHook hook);

private:
    // A wait between attempts ends with the run; one inside a session (a back-off, a retry of
    // its closing) goes on while the service only takes a new configuration.
    enum class WaitEnds { WithRun, WithTransfers };

    static boost::asio::awaitable<void> run(std::shared_ptr<UploadThreadFunc> self);
    boost::asio::awaitable<void> wait(std::chrono::milliseconds length, WaitEnds ends);
    bool mustEnd(WaitEnds ends) const;
    bool moveToOutgoing();
    bool isItemReady() const;
    boost::asio::awaitable<bool> tryUpload(UploadSessionI& session);
    void rejected();
    std::filesystem::path disposeItem(const std::filesystem::path& folder);

    UploadHostI& m_host;
    const std::filesystem::path m_path;
    std::filesystem::path m_outPath;
    std::int64_t m_waitSecs = 1;
    bool m_fromIncoming;
    UploadProgress m_progress;
    // The item's code and its timer run on the strand; a stop cancels the timer there.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer;
    WaitEnds m_waitEnds = WaitEnds::WithRun; // of the current wait; on the strand
    Subscription m_waker; // last: ended before the timer goes
};
