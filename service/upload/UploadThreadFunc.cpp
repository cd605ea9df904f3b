#include "service/upload/UploadThreadFunc.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"
#include "service/upload/FileNames.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

UploadThreadFunc::WaitHook g_waitHook;

} // namespace

void UploadThreadFunc::setWaitHook(WaitHook hook) { g_waitHook = std::move(hook); }

UploadThreadFunc::UploadThreadFunc(UploadHostI& host, asio::io_context& io, fs::path path, bool fromIncoming)
    : m_host(host), m_path(std::move(path)), m_fromIncoming(fromIncoming),
      m_progress(std::make_shared<std::atomic<std::int32_t>>(0)), m_strand(asio::make_strand(io)), m_timer(m_strand)
{
}

UploadThreadFunc::~UploadThreadFunc() { m_waker.reset(); }

void UploadThreadFunc::start()
{
    m_waker = m_host.subscribeRunningChange([weak = weak_from_this()] {
        // Only a handler on the strand touches the timer. The item is kept alive by that
        // handler, never by this call: its last owner must not go while the listeners' lock is
        // held, since ending the subscription takes that lock.
        if (auto self = weak.lock()) {
            const auto strand = self->m_strand;
            asio::post(strand, [self = std::move(self)] {
                if (self->mustEnd(self->m_waitEnds))
                    self->m_timer.cancel();
            });
        }
    });
    asio::co_spawn(m_strand, run(shared_from_this()), asio::detached);
}

bool UploadThreadFunc::mustEnd(WaitEnds ends) const
{
    return ends == WaitEnds::WithRun ? !m_host.running() : !m_host.transfersMayContinue();
}

asio::awaitable<void> UploadThreadFunc::wait(std::chrono::milliseconds length, WaitEnds ends)
{
    if (g_waitHook)
        length = g_waitHook(length);
    // A state change that comes after this check cancels the timer once this coroutine is
    // suspended.
    if (mustEnd(ends))
        co_return;
    m_waitEnds = ends;
    m_timer.expires_after(length);
    boost::system::error_code cancelled;
    co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

asio::awaitable<void> UploadThreadFunc::run(std::shared_ptr<UploadThreadFunc> self)
{
    UploadThreadFunc& item = *self;
    UploadHostI& host = item.m_host;
    if (!host.running()) {
        Log::line(LogPriority::Notice) << "Skipping upload for " << quoted(item.m_path) << ". Service is stopping uploads";
        host.unscheduleItem(item.m_path, item.m_progress);
        co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    Log::line(LogPriority::Notice) << "Starting upload for " << quoted(item.m_path);
    std::unique_ptr<UploadSessionI> session;
    try {
        const Settings& settings = host.settings();
        item.m_outPath = item.m_fromIncoming ? settings.outgoingDir() / item.m_path.filename() : item.m_path;
        session = host.makeSession(item.m_outPath, item.m_progress);
        while (host.running()) {
            // (co_await stays out of conditions: g++ 12 miscompiles it there.)
            if (item.moveToOutgoing()) {
                const bool retry = co_await item.tryUpload(*session);
                if (!retry)
                    break;
            }
            if (host.running())
                co_await item.wait(std::chrono::seconds(item.m_waitSecs), WaitEnds::WithRun);
            if (!host.running())
                Log::line(LogPriority::Warning) << "Discontinuing upload of " << quoted(item.m_outPath)
                                                << " because service is stopping/pausing";
        }
    } catch (const FileNotFoundExc&) {
        Log::line(LogPriority::Notice) << "Failed to upload " << quoted(item.m_path)
                                       << "! Item disappeared before being able to move it to outgoing";
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Failed to upload " << quoted(item.m_path)
                                      << "! It is possible that the file/folder is not and will not be uploaded. Error: "
                                      << e.what();
    } catch (...) {
        Log::line(LogPriority::Critical) << "Unknown exception while uploading " << quoted(item.m_outPath)
                                         << "! It is possible that the file/folder is not and will not be uploaded.";
    }
    session.reset();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    Log::line(LogPriority::Notice) << "Upload of " << quoted(item.m_outPath) << " took " << secs / 60 << "m:" << secs % 60 << "s";
    host.unscheduleItem(item.m_path, item.m_progress);
}

bool UploadThreadFunc::moveToOutgoing()
{
    if (!m_fromIncoming)
        return true;
    if (isItemReady() && Platform::inst().lockAndMovePath(m_path, m_outPath)) {
        m_waitSecs = 1;
        *m_progress = 1;
        m_fromIncoming = false;
        return true;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(m_path, ec)) || ec)
        throw FileNotFoundExc("item disappeared");
    if (m_waitSecs >= GIVE_UP_WAIT_SECS) {
        m_host.notify("Failed to upload " + quoted(m_path) + ". Waited too long for the item to be filled/released!");
        throw std::runtime_error("Waited too long for the item to be filled/released! Giving up.");
    }
    m_waitSecs = 2 * m_waitSecs + 2;
    Log::line(LogPriority::Notice) << "Cannot move " << quoted(m_path) << " to outgoing (empty or locked)! Waiting for "
                                   << m_waitSecs << "secs in before trying again.";
    return false;
}

bool UploadThreadFunc::isItemReady() const
{
    std::error_code ec;
    if (fs::is_directory(m_path, ec)) {
        return !fs::is_empty(m_path, ec) && !ec && !fs::exists(FileNames::archivePathFor(m_outPath), ec);
    }
    const std::uintmax_t size = fs::file_size(m_path, ec);
    return !ec && size > 0 && std::ifstream(m_path, std::ios::binary).is_open();
}

asio::awaitable<bool> UploadThreadFunc::tryUpload(UploadSessionI& session)
{
    *m_progress = 1;
    const Settings& settings = m_host.settings();
    const bool uploaded = co_await session.upload(
        [this](std::chrono::milliseconds length) { return wait(length, WaitEnds::WithTransfers); });
    m_outPath = session.itemPath();
    if (uploaded) {
        Log::line(LogPriority::Notice) << "Successfully uploaded " << quoted(m_outPath);
        disposeItem(settings.backupExpireSecs() > 0 ? settings.backupDir() : fs::path());
        co_return false;
    }
    Log::line(LogPriority::Notice) << "Failed to upload " << quoted(m_outPath);
    const std::int64_t retryAfter = session.retryAfter();
    if (retryAfter == UploadSessionI::RETRY_AFTER_REJECTED) {
        rejected();
        co_return false;
    }
    if (!m_host.running())
        co_return true;
    if (retryAfter > 0) {
        m_waitSecs = retryAfter;
        Log::line(LogPriority::Notice) << "Server paused upload of " << quoted(m_outPath) << " for " << m_waitSecs << "secs";
        co_return true;
    }
    if (m_waitSecs < MAX_GROWING_WAIT_SECS)
        m_waitSecs = 2 * m_waitSecs + 2;
    Log::line(LogPriority::Notice) << "Pausing the upload of " << quoted(m_outPath) << " for " << m_waitSecs << "secs";
    co_return true;
}

void UploadThreadFunc::rejected()
{
    const Settings& settings = m_host.settings();
    std::string names;
    std::error_code ec;
    if (fs::is_directory(m_outPath, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(m_outPath, ec))
            names += quoted(entry.path()) + "; ";
    } else {
        names = quoted(m_outPath);
    }
    Log::line(LogPriority::Warning) << "Upload for " << names << " rejected";
    if (settings.backupExpireSecs() == 0) {
        disposeItem({});
        m_host.notify("Rejected upload. " + names + "discarded");
        return;
    }
    fs::path folder = settings.rejectedDir();
    try {
        Platform::inst().chkCreateDirPerms(folder);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Failed to create the service rejected folder - using the root backup folder "
                                         "instead. "
                                      << e.what();
        folder = settings.backupDir();
    }
    const fs::path kept = disposeItem(folder);
    m_host.notify("Rejected upload. " + names + "discarded and backed up to " + quoted(kept));
}

fs::path UploadThreadFunc::disposeItem(const fs::path& folder)
{
    fs::path target;
    try {
        if (folder.empty()) {
            fs::remove_all(m_outPath);
            Log::line(LogPriority::Notice) << "Item " << quoted(m_outPath) << " deleted";
        } else {
            constexpr int MAX_NAME_ATTEMPTS = 999;
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const fs::path name = m_outPath.filename();
            target = folder / name;
            bool moved = false;
            for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !moved; ++attempt) {
                // Only a name that is taken leads to another name; any other failure is reported
                // with its cause, and the item stays in Outgoing.
                std::error_code ec;
                const bool taken = fs::exists(target, ec);
                if (ec)
                    throw fs::filesystem_error("Cannot check the backup name", target, ec);
                if (!taken) {
                    moved = Platform::inst().move(m_outPath, target);
                    if (!moved && !fs::exists(target, ec))
                        throw std::runtime_error("the move failed, and not for a name collision (its cause is logged above)");
                }
                if (moved)
                    Log::line(LogPriority::Notice) << "Item " << quoted(m_outPath) << " backed up to " << quoted(target);
                else
                    target = folder / FileNames::fit(name.stem().string(),
                                                     "_" + std::to_string(now + attempt) + name.extension().string());
            }
            if (!moved) {
                Log::line(LogPriority::Error) << "Failed too many times to move " << quoted(m_outPath)
                                              << " to backup folder. Deleting the item instead!";
                target.clear();
                fs::remove_all(m_outPath);
            }
        }
    } catch (const std::exception& e) {
        if (target.empty())
            Log::line(LogPriority::Error) << "Ignored error while attempting to remove uploaded item " << quoted(m_outPath)
                                          << ". Error: " << e.what();
        else
            Log::line(LogPriority::Error) << "Ignored error while attempting to move uploaded item " << quoted(m_outPath)
                                          << " to the backup location " << quoted(target) << ". Error: " << e.what();
    }
    m_host.purgeExpiredBackups();
    return target;
}
