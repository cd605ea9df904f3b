#include "service/upload/UploadThreadFunc.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/ItemTree.h"
#include "foundation/platform/Text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

UploadThreadFunc::WaitHook g_waitHook;

std::atomic<ItemHandle> g_lastHandle{0};

} // namespace

void UploadThreadFunc::setWaitHook(WaitHook hook) { g_waitHook = std::move(hook); }

UploadThreadFunc::UploadThreadFunc(UploadRunI& run, UploadReportsI& reports, ExpiredBackups& expiredBackups,
                                   asio::io_context& io, fs::path path, ItemFoundIn where)
    : m_run(run), m_reports(reports), m_expiredBackups(expiredBackups), m_handle(++g_lastHandle),
      m_path(std::move(path)),
      m_onDisk(where == ItemFoundIn::Incoming ? run.settings().outgoingDir() / m_path.filename() : m_path),
      m_fromIncoming(where == ItemFoundIn::Incoming), m_progress(std::make_shared<std::atomic<std::int32_t>>(0)),
      m_strand(asio::make_strand(io)), m_timer(m_strand)
{
}

UploadThreadFunc::~UploadThreadFunc() { m_waker.reset(); }

void UploadThreadFunc::start()
{
    m_waker = m_run.subscribeRunningChange([weak = weak_from_this()] {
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

void UploadThreadFunc::lookAgain()
{
    asio::post(m_strand, [self = shared_from_this()] {
        if (self->m_fromIncoming && self->m_waiting && !self->m_lookingEarly) {
            self->m_lookingEarly = true;
            self->m_timer.cancel();
        }
    });
}

void UploadThreadFunc::retryNow()
{
    asio::post(m_strand, [self = shared_from_this()] {
        if (self->m_waiting && self->m_waitKind == WaitReason::Retry && !self->m_retriedNow) {
            Log::line(LogPriority::Notice) << "Retrying " << logQuoted(self->m_path) << " now, as asked";
            self->m_retriedNow = true;
            self->m_timer.cancel();
        }
    });
}

bool UploadThreadFunc::mustEnd(WaitEnds ends) const
{
    return ends == WaitEnds::WithRun ? !m_run.running() : !m_run.transfersMayContinue();
}

asio::awaitable<void> UploadThreadFunc::wait(std::chrono::milliseconds length, WaitEnds ends, WaitReason why)
{
    if (g_waitHook)
        length = g_waitHook(length);
    // A state change that comes after this check cancels the timer once this coroutine is
    // suspended.
    if (mustEnd(ends))
        co_return;
    m_waitEnds = ends;
    m_waitKind = why;
    m_reports.uploadWaits(m_handle, std::chrono::system_clock::now() + length, why);
    m_timer.expires_after(length);
    boost::system::error_code cancelled;
    m_waiting = true;
    co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    m_waiting = false;
    m_reports.uploadWaits(m_handle, std::nullopt, why);
}

asio::awaitable<void> UploadThreadFunc::run(std::shared_ptr<UploadThreadFunc> self)
{
    UploadThreadFunc& item = *self;
    UploadRunI& host = item.m_run;
    UploadReportsI& reports = item.m_reports;
    if (!host.running()) {
        Log::line(LogPriority::Notice) << "Skipping upload for " << logQuoted(item.m_path)
                                       << ". Service is stopping uploads";
        reports.unscheduleItem(item.m_handle);
        co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    Log::line(LogPriority::Notice) << "Starting upload for " << logQuoted(item.m_path);
    std::unique_ptr<UploadSessionI> session;
    try {
        session = host.makeSession(item.m_onDisk, item.m_handle, item.m_progress);
        if (!item.m_fromIncoming) {
            item.m_done = item.m_onDisk.recordedOutcome();
            if (item.m_done)
                Log::line(LogPriority::Notice) << "The server is done with " << logQuoted(item.m_onDisk.path())
                                               << " already; it is only disposed of";
        }
        while (host.running()) {
            const bool retriedNow = std::exchange(item.m_retriedNow, false);
            // What the coming wait is for, unless the item turns out not to be released yet.
            item.m_waitKind = WaitReason::Retry;
            // (co_await stays out of conditions: g++ 12 miscompiles it there.)
            if (!item.m_done && item.moveToOutgoing(retriedNow) && item.takeItem())
                co_await item.tryUpload(*session);
            // A done item is disposed of once more even when the run is ending: it is quick and
            // local, and the mark keeps it from going up again if it stays. Not before the session
            // that verified it is closed: one a stop cut short is closed by the next start.
            if (item.m_done) {
                co_await session->closeSessionLeftOpen([&item](std::chrono::milliseconds length) {
                    return item.wait(length, WaitEnds::WithTransfers, WaitReason::InAttempt);
                });
                if (item.m_onDisk.sessionLeftOpen().empty() && item.disposeDone())
                    break;
            }
            if (host.running())
                co_await item.wait(std::chrono::seconds(item.m_waitSecs), WaitEnds::WithRun, item.m_waitKind);
            if (!host.running())
                Log::line(LogPriority::Warning) << "Discontinuing upload of " << logQuoted(item.m_onDisk.path())
                                                << " because service is stopping/pausing";
        }
    } catch (const FileNotFoundExc&) {
        Log::line(LogPriority::Notice) << "Failed to upload " << logQuoted(item.m_path)
                                       << "! Item disappeared before being able to move it to outgoing";
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error)
            << "Failed to upload " << logQuoted(item.m_path)
            << "! It is possible that the file/folder is not and will not be uploaded. Error: " << e.what();
        reports.uploadFailed(item.m_handle, UploadFailure::Abandoned, e.what());
    } catch (...) {
        Log::line(LogPriority::Critical) << "Unknown exception while uploading " << logQuoted(item.m_onDisk.path())
                                         << "! It is possible that the file/folder is not and will not be uploaded.";
        reports.uploadFailed(item.m_handle, UploadFailure::Abandoned, "unknown error");
    }
    session.reset();
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    Log::line(LogPriority::Notice) << "Upload of " << logQuoted(item.m_onDisk.path()) << " took " << secs / 60
                                   << "m:" << secs % 60 << "s";
    reports.unscheduleItem(item.m_handle);
}

bool UploadThreadFunc::moveToOutgoing(bool retriedNow)
{
    if (!m_fromIncoming)
        return true;
    // An outcome left by an earlier item of this name must not pass for this one's.
    std::error_code moveFailure;
    const bool ready = isItemReady();
    // The kernel's link protections may have gone since the item was seen: the run then pauses
    // and the item stays where it is.
    if (ready && !m_run.incomingMayBeTaken()) {
        m_waitKind = WaitReason::Release;
        return false;
    }
    if (ready && m_onDisk.forgetOutcomeOfAnItemGone() &&
        FileMoves::lockAndMovePath(
            m_path, m_onDisk.path(), [this] { return m_run.running(); }, &moveFailure)) {
        m_waitSecs = 1;
        *m_progress = 1;
        m_fromIncoming = false;
        return true;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(m_path, ec)) || ec)
        throw FileNotFoundExc("item disappeared");
    // A full or read-only Outgoing is a failure to retry; anything else waits for the writer.
    m_waitKind = moveFailure ? WaitReason::Retry : WaitReason::Release;
    if (std::exchange(m_lookingEarly, false))
        return false; // the schedule goes on with the wait it had
    // An operator's early retry neither brings the giving up closer nor grows the wait.
    if (!retriedNow && m_waitSecs >= GIVE_UP_WAIT_SECS) {
        // Said as it is: an item that could not be moved was released long ago.
        const std::string why =
            moveFailure ? "Could not move the item to Outgoing for too long (" + moveFailure.message() + ")!"
                        : std::string("Waited too long for the item to be filled/released!");
        m_run.notifyAboutItem("Failed to upload", "Failed to upload " + logQuoted(m_path) + ". " + why);
        throw std::runtime_error(why + " Giving up.");
    }
    if (!retriedNow)
        m_waitSecs = 2 * m_waitSecs + 2;
    if (moveFailure && m_run.running()) {
        // A full or read-only Outgoing keeps the item waiting as surely as a writer does: the
        // operator is told why, not only the log.
        const std::string why = "Cannot move the item to Outgoing: " + moveFailure.message();
        Log::line(LogPriority::Warning) << "Cannot move " << logQuoted(m_path) << " to outgoing! "
                                        << moveFailure.message() << ". Waiting for " << m_waitSecs
                                        << "secs before trying again.";
        m_reports.uploadFailed(m_handle, UploadFailure::Move, why);
        return false;
    }
    Log::line(LogPriority::Notice) << "Cannot move " << logQuoted(m_path)
                                   << " to outgoing (empty or locked)! Waiting for " << m_waitSecs
                                   << "secs in before trying again.";
    return false;
}

bool UploadThreadFunc::isItemReady()
{
    // A link put in the item's place is no folder: what it points to is never looked into.
    // Nothing is opened here: a pipe swapped in meanwhile would hold the worker for good.
    const FileMoves::PathLook look = FileMoves::lookAt(m_path);
    if (look.kind == FileMoves::PathLook::Folder) {
        // Whether a file inside is still open is checked by the move itself.
        return !m_onDisk.archiveInTheWay() && isFolderSettled();
    }
    return look.kind == FileMoves::PathLook::File && look.size > 0;
}

bool UploadThreadFunc::takeItem()
{
    DiskSteps::step("take the item over");
    const std::vector<ItemEntry> left = ::takeItem(m_onDisk.path());
    if (left.empty() || !left.front().relative.empty())
        return true; // what is left inside a folder is logged when the folder is read
    // A link, a pipe, or a file with another name elsewhere (which may be anybody's): none of it
    // is the dropper's to send, and trying again changes nothing.
    m_rejectionCause = "it is not a file of its own (a link, a pipe, a device or a file with another name elsewhere)";
    Log::line(LogPriority::Warning) << "Refusing " << logQuoted(m_onDisk.path()) << ": " << m_rejectionCause;
    m_done = UploadedMark::Outcome::Rejected;
    m_waitSecs = 1;
    markDone();
    return false;
}

bool UploadThreadFunc::isFolderSettled()
{
    // A writer may open, write and close a file inside a folder more than once (a scanner adding
    // pages): the folder goes only once nothing in it changed between two checks. It is still
    // its dropper's: listed through descriptors, never through a link. An empty folder waits.
    FolderSnapshot now;
    try {
        const std::vector<ItemEntry> entries = listItem(m_path, ListDepth::WholeTree);
        if (entries.size() < 2 || entries.front().type != EntryType::Folder) {
            m_folderSnapshot.reset();
            return false;
        }
        for (auto e = entries.begin() + 1; e != entries.end(); ++e) {
            const bool file = e->type == EntryType::File;
            now.emplace_back(e->relative.string(), file ? e->size : 0, file ? e->modifiedNs : 0);
        }
    } catch (const fs::filesystem_error& e) {
        Log::line(LogPriority::Notice) << "Cannot list " << logQuoted(m_path) << ". " << e.what();
        m_folderSnapshot.reset();
        return false;
    }
    std::sort(now.begin(), now.end());
    const bool settled = m_folderSnapshot == now;
    m_folderSnapshot = std::move(now);
    return settled;
}

void UploadThreadFunc::growWait()
{
    if (m_waitSecs < MAX_GROWING_WAIT_SECS)
        m_waitSecs = 2 * m_waitSecs + 2;
}

asio::awaitable<void> UploadThreadFunc::tryUpload(UploadSessionI& session)
{
    *m_progress = 1;
    const bool uploaded = co_await session.upload([this](std::chrono::milliseconds length) {
        return wait(length, WaitEnds::WithTransfers, WaitReason::InAttempt);
    });
    if (uploaded) {
        // One line per item on the terminal of a test run, and in the journal of the service.
        Log::line(LogPriority::Info) << "Successfully uploaded " << logQuoted(m_onDisk.path());
        m_done = UploadedMark::Outcome::Uploaded;
        m_reports.uploadVerified(m_onDisk.bytes());
        tellLeftOut(session.leftOut());
    } else {
        Log::line(LogPriority::Notice) << "Failed to upload " << logQuoted(m_onDisk.path());
        const RetryOrder order = session.retryOrder();
        if (order.isRejected()) {
            m_done = UploadedMark::Outcome::Rejected;
            m_rejectionCause = session.rejectionCause();
            Log::line(LogPriority::Warning) << "Upload for " << m_onDisk.names() << " rejected";
            m_reports.uploadRejected();
        } else if (!m_run.running()) {
            co_return;
        } else if (order.kind() == RetryOrder::Kind::ServerWait) {
            m_waitSecs = order.waitSecs();
            m_waitKind = WaitReason::ServerWait;
            Log::line(LogPriority::Notice)
                << "Server paused upload of " << logQuoted(m_onDisk.path()) << " for " << m_waitSecs << "secs";
        } else {
            growWait();
            Log::line(LogPriority::Notice)
                << "Pausing the upload of " << logQuoted(m_onDisk.path()) << " for " << m_waitSecs << "secs";
        }
    }
    if (m_done) {
        m_waitSecs = 1;
        markDone();
    }
}

void UploadThreadFunc::tellLeftOut(const std::vector<std::string>& leftOut) const
{
    if (leftOut.empty())
        return;
    const std::string count = std::to_string(leftOut.size()) + (leftOut.size() == 1 ? " entry" : " entries");
    Log::line(LogPriority::Warning) << "Uploaded " << logQuoted(m_onDisk.path()) << " without " << count
                                    << " of it that cannot be sent";
    std::string body = "Uploaded " + logQuoted(m_onDisk.path()) + " without " + count +
                       " of it: empty files, links, pipes and files with another name elsewhere are not sent.\n";
    const std::size_t named = std::min(leftOut.size(), LEFT_OUT_NAMED_IN_MAIL);
    for (std::size_t i = 0; i < named; ++i)
        body += leftOut[i] + "\n";
    if (leftOut.size() > named)
        body += "and " + std::to_string(leftOut.size() - named) + " more (see the log)\n";
    m_run.notifyAboutItem("Uploaded without some entries", body);
}

void UploadThreadFunc::markDone()
{
    // The session marks a verified item itself, before it closes the session.
    if (m_onDisk.recordedOutcome() != m_done)
        m_onDisk.recordOutcome(*m_done);
}

bool UploadThreadFunc::disposeDone()
{
    const Settings& settings = m_run.settings();
    const bool rejected = *m_done == UploadedMark::Outcome::Rejected;
    const std::string names = rejected ? m_onDisk.names() : std::string();
    fs::path folder;
    if (settings.backupExpireSecs() > 0) {
        folder = settings.backupDir();
        if (rejected) {
            try {
                FileMoves::chkCreateDirPerms(settings.rejectedDir());
                folder = settings.rejectedDir();
            } catch (const std::exception& e) {
                Log::line(LogPriority::Error) << "Failed to create the service rejected folder - using the root backup "
                                                 "folder instead. "
                                              << e.what();
            }
        }
    }
    fs::path kept;
    try {
        kept = m_onDisk.dispose(folder);
    } catch (const std::exception& e) {
        ++m_disposalFailures;
        growWait();
        const std::string failure = std::string(folder.empty() ? "Failed to delete " : "Failed to move ") +
                                    (rejected ? "rejected" : "uploaded") + " item " + logQuoted(m_onDisk.path()) +
                                    (folder.empty() ? std::string() : " to " + logQuoted(folder)) +
                                    ". Error: " + e.what();
        Log::line(LogPriority::Warning) << failure << ". Trying again in " << m_waitSecs << "secs";
        m_reports.uploadFailed(m_handle, UploadFailure::Disposal, failure);
        if (m_disposalFailures == DISPOSAL_FAILURES_REPORTED)
            m_run.notifyAboutItem("Failed to move or delete done items",
                                  failure + "\nThe item stays in the outgoing folder and will not be uploaded again; "
                                            "the service keeps trying. Contact customer service for help");
        m_expiredBackups.purge(settings, {});
        return false;
    }
    std::string markError;
    if (!m_onDisk.forgetOutcome(&markError))
        Log::line(LogPriority::Warning) << "Failed to forget the upload outcome of " << logQuoted(m_onDisk.path())
                                        << ". " << markError;
    if (rejected) {
        const std::string answer = m_rejectionCause.empty() ? std::string() : "\nServer answer: " + m_rejectionCause;
        m_run.notifyAboutItem(
            "Rejected upload",
            "Rejected upload. " + names +
                (kept.empty() ? std::string("discarded") : "discarded and backed up to " + logQuoted(kept)) + answer);
    }
    m_expiredBackups.purge(settings, kept);
    return true;
}
