#include "service/upload/Uploader.h"

#include "foundation/encrypt/Sha1.h"
#include "foundation/inet/UploadFileRequest.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "service/upload/SessionToken.h"
#include "service/upload/UploadedMark.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace fs = std::filesystem;
namespace UploadServer = Inet::UploadServer;

namespace {

constexpr std::uint32_t MIN_SERVER_PAUSE_SECS = 90;
// The longest wait a server may order for one upload; a longer order is cut to it.
constexpr std::int64_t MAX_SERVER_RETRY_AFTER_SECS = 7 * 24 * 3600;
// A PUT refused for good the same way in this many sessions in a row rejects the item: the
// server will not take it, and retrying for ever would hide that from everyone.
constexpr int REFUSALS_REJECTING = 3;
// What of a refusing server's answer goes into the log and the mail.
constexpr std::size_t REFUSAL_ANSWER_BYTES = 512;
// A completing "end_session" that fails on the way is tried again after these waits (about five
// minutes in all, no worker held): the files are verified, and a session left open at the server
// is work lost for its people. A server failing a third of all calls still closes all but one in
// 170,000 sessions.
constexpr std::chrono::seconds END_SESSION_RETRY_WAITS[] = {
    std::chrono::seconds(1),  std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),
    std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(60),
    std::chrono::seconds(60), std::chrono::seconds(60)};

// Abandons the current file upload; not a std::exception, so that no handler for runtime
// errors on its way (the upload's own retries among them) stops it.
struct ExcSrvCancel {};

Uploader::ListedHook g_listedHook;

} // namespace

Uploader::Uploader(ItemOnDisk& onDisk, UploadRunI& host, UploadReportsI& reports, ItemHandle item,
                   UploadProgress progress)
    : m_host(host), m_reports(reports), m_item(item), m_onDisk(onDisk), m_progress(std::move(progress))
{
}

std::unique_ptr<UploadSessionI> Uploader::make(ItemOnDisk& onDisk, UploadRunI& host, UploadReportsI& reports,
                                               ItemHandle item, UploadProgress progress)
{
    return std::make_unique<Uploader>(onDisk, host, reports, item, std::move(progress));
}

void Uploader::leaveOut(const ItemEntry& entry)
{
    const fs::path path = m_onDisk.path() / entry.relative;
    const char* why = "not a file";
    if (entry.sendable()) {
        why = "empty";
        Log::line(LogPriority::Warning) << "Item in folder is empty! Not uploading " << logQuoted(path)
                                        << " in session " << m_sessionId;
    } else if (entry.type == EntryType::File) {
        why = "a hard link";
        Log::line(LogPriority::Warning) << "Item in folder has another name elsewhere (a hard link)! Not uploading "
                                        << logQuoted(path) << " in session " << m_sessionId;
    } else {
        Log::line(LogPriority::Warning) << "Item in folder is not a file! Not uploading " << logQuoted(path)
                                        << " in session " << m_sessionId;
    }
    m_leftOut.push_back(logQuoted(entry.relative) + " (" + why + ")");
    m_reports.uploadLeftOut(m_item, m_leftOut.size());
}

void Uploader::setListedHook(ListedHook hook) { g_listedHook = std::move(hook); }

std::vector<ItemEntry> Uploader::listForReading(ListDepth depth) const
{
    std::vector<ItemEntry> listed = listItem(m_onDisk.path(), depth);
    if (g_listedHook)
        g_listedHook(m_onDisk.path());
    return listed;
}

const Settings& Uploader::settings() const { return m_ownSettings ? *m_ownSettings : m_host.settings(); }

boost::asio::awaitable<bool> Uploader::upload(ItemWait wait)
{
    m_server.startAtRandomSite();
    m_retryOrder = {};
    m_rejectionCause.clear();
    // (co_await stays out of conditions: g++ 12 miscompiles it there.)
    bool done = co_await attempt(wait);
    // Content found unacceptable on the second site is a rejection there too.
    while (!done && m_host.running() && m_retryOrder.isNone() && m_server.moveToOtherSite())
        done = co_await attempt(wait);
    co_return done&& m_retryOrder.isNone();
}

boost::asio::awaitable<bool> Uploader::attempt(const ItemWait& wait)
{
    *m_progress = 1;
    m_sessionId.clear(); // until the server opens one: an outcome without a session has none to close
    m_files.clear();     // a new session knows nothing of the last one's files
    m_attemptRefusal.reset();
    m_leftOut.clear(); // the content is listed again
    // The whole session talks to the site that opened it, even when the server moves us to
    // another site meanwhile: the move takes effect with the next session.
    m_server.stickTo(settings().inetCfg());
    bool verified = false;
    bool sessionOpened = false;
    UploadFailure step = UploadFailure::Session;
    try {
        if (rejectUnsendableName())
            co_return false;
        if (!getSession())
            co_return false;
        sessionOpened = true;
        step = UploadFailure::Transfer;
        prepareContent();
        bool uploaded = false;
        if (fs::is_directory(fs::symlink_status(m_onDisk.path())))
            uploaded = co_await uploadFolder(wait);
        else
            uploaded = co_await uploadFile(wait, listForReading(ListDepth::TopLevel).front(), 0, 0);
        if (uploaded) {
            step = UploadFailure::Verification;
            verifySession();
            verified = true;
            markVerified();
        }
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Uploading " << logQuoted(m_onDisk.path()) << " failed: " << e.what();
        m_reports.uploadFailed(m_item, step, e.what());
    }
    if (sessionOpened)
        noteRefusal(m_attemptRefusal);
    const bool ended = co_await endSession(wait, !verified);
    if (verified && ended)
        markSessionEnded();
    if (verified)
        *m_progress = 1000;
    co_return verified;
}

boost::asio::awaitable<void> Uploader::closeSessionLeftOpen(ItemWait wait)
{
    m_sessionId = m_onDisk.sessionLeftOpen();
    if (m_sessionId.empty())
        co_return;
    Log::line(LogPriority::Notice) << "Closing upload session " << m_sessionId << " of " << logQuoted(m_onDisk.path())
                                   << ", still open";
    m_server.startAtRandomSite();
    m_server.stickTo(settings().inetCfg());
    // (co_await stays out of conditions: g++ 12 miscompiles it there.)
    const bool ended = co_await endSession(wait, false);
    if (ended)
        markSessionEnded();
}

void Uploader::markSessionEnded() const
{
    if (const std::optional<UploadedMark::Outcome> outcome = m_onDisk.recordedOutcome())
        m_onDisk.recordOutcome(*outcome);
}

bool Uploader::rejectUnsendableName()
{
    const fs::path& item = m_onDisk.path();
    fs::path bad = isUtf8(item.filename().string()) ? fs::path() : item;
    std::error_code ec;
    if (bad.empty() && fs::is_directory(fs::symlink_status(item, ec)))
        for (fs::recursive_directory_iterator it(item, ec), end; bad.empty() && !ec && it != end; it.increment(ec))
            if (!isUtf8(it->path().filename().string()))
                bad = it->path();
    if (bad.empty())
        return false;
    // Trying again changes nothing: the item is kept with the rejected ones, and its people told.
    m_rejectionCause = "the name " + logQuoted(bad) + " is not valid UTF-8, and no server can be sent it";
    Log::line(LogPriority::Warning) << "Not uploading " << logQuoted(m_onDisk.path()) << ": " << m_rejectionCause;
    m_retryOrder = RetryOrder::rejected();
    markVerified();
    return true;
}

void Uploader::markVerified() const
{
    // Before the session is closed, which may take minutes of retries: a crash from here on
    // must not send the item again.
    m_onDisk.recordOutcome(
        m_retryOrder.isRejected() ? UploadedMark::Outcome::Rejected : UploadedMark::Outcome::Uploaded, m_sessionId);
}

void Uploader::noteRefusal(const std::optional<Refusal>& refused)
{
    if (!refused) {
        m_refusal = {};
        return;
    }
    const int before = refused->status == m_refusal.status ? m_refusal.attempts : 0;
    m_refusal = {refused->status, refused->answer, before + 1};
    if (m_refusal.attempts < REFUSALS_REJECTING)
        return;
    Log::line(LogPriority::Warning) << "The server refused " << logQuoted(m_onDisk.path()) << " with HTTP status "
                                    << m_refusal.status << " in " << m_refusal.attempts
                                    << " sessions in a row; it will not take it. Server answer: \"" << m_refusal.answer
                                    << "\"";
    m_retryOrder = RetryOrder::rejected();
    m_rejectionCause = "HTTP status " + std::to_string(m_refusal.status) + " \"" + m_refusal.answer + "\"";
}

void Uploader::prepareCall(Inet::RequestI& request) const
{
    Inet::ThreadInet::inst().init(settings().inetCfg(), Inet::InitMode{.forServer = true});
    request.abortWhen([&host = m_host] { return !host.transfersMayContinue(); });
}

bool Uploader::getSession()
{
    const json::Object reply = m_server.call(UploadServer::GET_SESSION, sessionParams(settings()));
    const std::string error = Inet::RequestI::jRPCRespError(reply);
    bool ok = error.empty();
    m_sessionId.clear();
    if (ok && reply.get("result").isObject()) {
        const json::Object result = reply.get("result").asObject();
        // A pause the server orders ends this session before it begins.
        if (result.get("reconfig").isObject() && applyReconfig(result.get("reconfig").asObject()))
            ok = false;
        m_sessionId = result.get("session_id").strOrEmpty();
        // The id names a session folder and goes into log lines: one plain name only, not hidden
        // (as marks are), and UTF-8 without control characters.
        if (m_sessionId.starts_with('.') || m_sessionId.find_first_of("/\\") != std::string::npos ||
            escapeControls(m_sessionId) != m_sessionId) {
            Log::line(LogPriority::Error) << "Server sent an unusable session id " << logQuoted(m_sessionId);
            m_sessionId.clear();
        }
    }
    Log::line(LogPriority::Notice) << "Server generated new upload CVID: " << m_sessionId;
    if (ok) {
        if (!m_sessionId.empty())
            return true;
        Log::line(LogPriority::Error) << "Failed to start upload session. No session id";
        m_reports.uploadFailed(m_item, UploadFailure::Session,
                               "The server opened no upload session: no usable session id");
        return false;
    }
    if (!error.empty()) {
        Log::line(LogPriority::Notice) << "Upload session canceled. Server message " << logQuoted(error);
        m_reports.uploadFailed(m_item, UploadFailure::Session,
                               "The server opened no upload session: \"" + escapeControls(error) + "\"");
    } else if (g_LogVerbose) {
        Log::line(LogPriority::Trace) << "Failed to start upload session.";
    }
    return false;
}

bool Uploader::applyReconfig(const json::Object& reconfig)
{
    constexpr std::int64_t NO_PAUSE = std::numeric_limits<std::int64_t>::max();
    std::int64_t pause = NO_PAUSE;
    std::string changes;
    std::string refusal;
    // Onto the latest settings, so that a client's save made meanwhile stays.
    const bool saved = m_host.saveSettingsChange(
        [&](Settings& latest) {
            changes = latest.reconfig(reconfig, &pause);
            return !changes.empty();
        },
        refusal);
    if (changes.empty())
        return false;
    if (!refusal.empty()) {
        // Nothing of it is taken, as with a save or a reload that would delete the same; a pause
        // it orders deletes nothing and holds.
        Log::line(LogPriority::Error) << "Configuration update received from server not taken: " << refusal
                                      << ". The service goes on with the settings it has";
    } else {
        // The rest of this item's life follows the server too; its folders stay those of its run.
        auto own = std::make_unique<Settings>(settings());
        own->reconfig(reconfig);
        m_ownSettings = std::move(own);
        if (!saved)
            Log::line(LogPriority::Error) << "Failed to save the configuration update received from server";
    }
    if (pause == NO_PAUSE) {
        if (saved)
            m_host.serverReconfigured();
    } else {
        constexpr std::uint32_t UNLIMITED = UploadRunI::UNLIMITED_PAUSE_SECS;
        m_host.serverPaused(
            pause < 0 ? UNLIMITED
                      : static_cast<std::uint32_t>(std::clamp<std::int64_t>(pause, MIN_SERVER_PAUSE_SECS, UNLIMITED)));
    }
    if (refusal.empty())
        m_host.notify("Configuration update received from server.\n" + changes, m_ownSettings.get());
    return pause != NO_PAUSE;
}

boost::asio::awaitable<bool> Uploader::uploadFolder(const ItemWait& wait)
{
    const Settings& s = settings();
    // Files below the folder go up under their own names. Only a session folder holds a folder
    // (the refused item itself); an accepted item has none but ignored ones.
    std::vector<ItemEntry> files;
    std::vector<fs::path> ignoredFolders;
    std::uint64_t total = 0;
    for (const ItemEntry& entry : listForReading(ListDepth::WholeTree)) {
        if (entry.relative.empty())
            continue; // the folder itself
        const bool inIgnored = std::any_of(ignoredFolders.begin(), ignoredFolders.end(), [&](const fs::path& folder) {
            return std::mismatch(folder.begin(), folder.end(), entry.relative.begin(), entry.relative.end()).first ==
                   folder.end();
        });
        if (inIgnored)
            continue;
        const fs::path path = m_onDisk.path() / entry.relative;
        if (s.isIgnoredExtension(path)) {
            Log::line(LogPriority::Notice)
                << "Item in folder is ignorable! Ignoring " << logQuoted(path) << " in session " << m_sessionId;
            if (entry.type == EntryType::Folder)
                ignoredFolders.push_back(entry.relative);
            continue;
        }
        // Links are never followed: their targets are no content of the folder.
        if (entry.type == EntryType::Folder)
            continue;
        if (!entry.sendable()) {
            leaveOut(entry);
            continue;
        }
        // Nothing can be sent of an empty file, and it must not keep the folder's others back.
        if (entry.size == 0) {
            leaveOut(entry);
            continue;
        }
        files.push_back(entry);
        total += entry.size;
    }
    std::uint64_t done = 0;
    for (const ItemEntry& file : files) {
        const bool uploaded = co_await uploadFile(wait, file, done, total + 1);
        if (!uploaded)
            co_return false;
        done += file.size;
    }
    co_return true;
}

boost::asio::awaitable<bool> Uploader::uploadFile(const ItemWait& wait, const ItemEntry& listed,
                                                  std::uint64_t folderBytesDone, std::uint64_t folderTotal)
{
    const fs::path file = listed.relative.empty() ? m_onDisk.path() : m_onDisk.path() / listed.relative;
    Log::line(LogPriority::Notice) << "Uploading file " << logQuoted(file) << " in " << m_sessionId;
    const std::string name = file.filename().string();
    // Sent, digested and measured through this one descriptor: whatever the name means meanwhile.
    const ItemFile source = ItemFile::open(m_onDisk.path(), listed);
    auto progress = [&](std::uint64_t sent, std::uint64_t fileBytes) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Uploaded " << sent * 100 / fileBytes << "% (" << sent << " of "
                                          << fileBytes << ") of " << escapeControls(name);
        // A folder's files count towards one figure; the last thousandth waits for verification.
        const std::uint64_t thousandths =
            folderTotal ? (folderBytesDone + sent) * 1000 / folderTotal : sent * 1000 / (fileBytes + 1);
        *m_progress = static_cast<std::int32_t>(std::max<std::uint64_t>(thousandths, 1));
        return m_host.transfersMayContinue();
    };
    Encrypt::sha1 digest;
    std::uint64_t digested = 0;
    std::optional<Inet::UploadFileRequest> request; // its answer outlives a failure
    try {
        request.emplace(m_server.url(UploadServer::directUploadPath(m_sessionId, name)), source, progress,
                        [&] { return bytesOnServer(file); });
        prepareCall(*request);
        request->setContentObserver([&](const char* bytes, std::size_t length) { digest.addData(bytes, length); });
        using WaitFor = Inet::UploadFileRequest::WaitFor;
        co_await request->send([&](std::chrono::milliseconds length, WaitFor why) -> boost::asio::awaitable<void> {
            if (why == WaitFor::Retry)
                m_reports.uploadFailed(m_item, UploadFailure::Transfer, request->lastFailure());
            co_await wait(length);
            // The next attempt may run on another worker, whose handle is readied like the first.
            prepareCall(*request);
        });
        digested = request->observedBytes();
    } catch (const ExcSrvCancel&) {
        co_return false;
    } catch (const Inet::Exc& e) {
        // Authorisation is the node's matter, not the document's: it never rejects an item.
        const long status = e.status();
        if (request && status >= 400 && status < 500 && !e.transient() && status != 401 && status != 403)
            m_attemptRefusal =
                Refusal{status, escapeControls(request->strResponse().substr(0, REFUSAL_ANSWER_BYTES)), 0};
        throw;
    }
    if (!addFileTail(digest, source, digested))
        co_return false;
    digest.finalize();
    m_files.try_emplace(name, FileRecord{source.size(), digest.strValue(Encrypt::sha1::REPORT_HEX)});
    co_return true;
}

bool Uploader::addFileTail(Encrypt::sha1& digest, const ItemFile& file, std::uint64_t from) const
{
    // What a resumed upload sent without reading it here: the digest covers the whole file.
    constexpr std::size_t BLOCK = 1 << 20;
    const auto block = std::make_unique_for_overwrite<char[]>(BLOCK);
    for (std::uint64_t offset = from; offset < file.size();) {
        const std::size_t got = file.readAt(
            offset, block.get(), static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, file.size() - offset)));
        if (got == 0)
            throw ItemFileExc("Cannot read " + logQuoted(file.path()) + ": it is shorter than when it was sent");
        digest.addData(block.get(), got);
        offset += got;
        // A stop must not wait for the digest of a large file.
        if (!m_host.transfersMayContinue())
            return false;
    }
    return true;
}

std::uint64_t Uploader::bytesOnServer(const fs::path& file)
{
    const std::string name = file.filename().string();
    if (!m_host.running()) {
        Log::line(LogPriority::Warning) << "Upload retry for " << logQuoted(file)
                                        << " cancelled because the service is changing state.";
        throw ExcSrvCancel{};
    }
    try {
        json::Object params;
        params.set("uri", UploadServer::uploadStateUri(m_sessionId, name));
        const json::Object reply = m_server.call(UploadServer::PROPFIND, params);
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Upload state for \"" << m_server.url(UploadServer::directUploadPath(m_sessionId, name))
                << "\" returned from server: " << reply.toText();
        const std::string error = Inet::RequestI::jRPCRespError(reply);
        if (!error.empty()) {
            Log::line(LogPriority::Warning)
                << "Server error while caling propfind for " << escapeControls(name) << ". " << logQuoted(error);
            return Inet::UploadFileRequest::UNKNOWN_POSITION;
        }
        const json::Object result = reply.get("result").asObject();
        const json::Value ordered = result.get("retry_after");
        if (!ordered.isAbsent()) {
            // Only a positive number of seconds is an order to wait; anything else is a server
            // error, and no answer of this kind may turn into a rejection.
            if (!ordered.isInteger() || ordered.intOrZero() <= 0) {
                Log::line(LogPriority::Warning) << "Server sent an unusable retry_after " << ordered.toText() << " for "
                                                << escapeControls(name) << " in " << m_sessionId;
                return Inet::UploadFileRequest::UNKNOWN_POSITION;
            }
            m_retryOrder =
                RetryOrder::serverWait(std::min<std::int64_t>(ordered.intOrZero(), MAX_SERVER_RETRY_AFTER_SECS));
            Log::line(LogPriority::Notice) << "Server stopped session upload for " << escapeControls(name) << " in "
                                           << m_sessionId << " . May retry_after " << m_retryOrder.waitSecs() << "secs";
            m_reports.uploadFailed(m_item, UploadFailure::ServerWait,
                                   "The server stopped the upload and asked to try again in " +
                                       std::to_string(m_retryOrder.waitSecs()) + " s");
            throw ExcSrvCancel{};
        }
        const std::int64_t stored = result.get("len").asInteger();
        return stored < 0 ? Inet::UploadFileRequest::UNKNOWN_POSITION : static_cast<std::uint64_t>(stored);
    } catch (const std::runtime_error& e) {
        Log::line(LogPriority::Warning) << "Exception while caling propfind for " << escapeControls(name) << ". "
                                        << e.what();
        return Inet::UploadFileRequest::UNKNOWN_POSITION;
    }
}

void Uploader::verifySession()
{
    Log::line(LogPriority::Notice) << "Ending upload session for CVID " << m_sessionId;
    json::Array files;
    for (const auto& [name, record] : m_files) {
        json::Object file;
        file.set("name", name).set("sz", static_cast<unsigned long long>(record.size)).set("sha1", record.sha1);
        files.append(file);
    }
    json::Object params;
    params.set("id", m_sessionId).set("files", files).set("upload_completed", true);
    const json::Object reply = m_server.call(UploadServer::SESSION_STATE, params);

    const std::string error = Inet::RequestI::jRPCRespError(reply);
    const json::Value result = reply.get("result");
    if (!error.empty() || !result.isObject() || result.asObject().get("result").strOrEmpty() != "OK") {
        Log::line(LogPriority::Error) << "End session failed! Server returned: " << reply.toText();
        if (!result.isAbsent()) {
            m_retryOrder = RetryOrder::rejected();
            m_rejectionCause = reply.toText().substr(0, REFUSAL_ANSWER_BYTES);
        }
        throw Inet::Exc("Failed to end upload session. Server returned: " +
                        logQuoted(error.empty() ? reply.toText() : error));
    }

    std::string problems;
    const json::Value serverFiles = result.asObject().get("files");
    if (!serverFiles.isArray()) {
        problems += "\n\tInvalid file information in response: " + serverFiles.toText();
    } else {
        const json::Array list = serverFiles.asArray();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json::Value element = list.at(i);
            if (!element.isObject()) {
                problems += "\n\tElement of unexpected type in response array: " + element.toText();
                continue;
            }
            const json::Object file = element.asObject();
            const std::string name = file.get("name").strOrEmpty();
            const auto local = m_files.find(name);
            if (local == m_files.end()) {
                problems += "\n\tUnknown element in server report: \"" + element.toText() + "\"";
                continue;
            }
            const json::Value size = file.get("sz");
            if (file.get("sha1").strOrEmpty() != local->second.sha1 || !size.isInteger() ||
                static_cast<std::uint64_t>(size.intOrZero()) != local->second.size)
                problems += "\n\t\"" + escapeControls(name) + "\" - Local #: " + local->second.sha1 +
                            " size: " + std::to_string(local->second.size) + ". Server: \"" + element.toText() + "\"";
            m_files.erase(local);
        }
    }
    if (!m_files.empty()) {
        problems += "\n\tServer response is missing information about some files: ";
        for (const auto& [name, record] : m_files)
            problems += "\"" + escapeControls(name) + "\";";
        m_files.clear();
    }
    if (problems.empty())
        return;
    throw Inet::Exc("Failed to end upload session. Upload data verification failed. Server session information for " +
                    m_sessionId + " does not match uploaded data! " + problems);
}

boost::asio::awaitable<bool> Uploader::endSession(const ItemWait& wait, bool discard)
{
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Calling end session for CVID " << m_sessionId;
    if (m_sessionId.empty())
        co_return true;
    json::Object params;
    params.set("id", m_sessionId);
    if (discard)
        params.set("discard", true);
    bool failed = true;
    for (std::size_t retry = 0;; ++retry) {
        bool transient = false;
        try {
            const std::string error = Inet::RequestI::jRPCRespError(m_server.call(UploadServer::END_SESSION, params));
            if (error.empty())
                failed = false;
            else
                Log::line(LogPriority::Warning) << "Ignored end session server error response. " << logQuoted(error);
        } catch (const Inet::Exc& e) {
            transient = e.transient();
            Log::line(LogPriority::Warning)
                << "Ignored error while calling end session for " << m_sessionId << ". " << e.what();
        } catch (const std::runtime_error& e) {
            Log::line(LogPriority::Warning)
                << "Ignored error while calling end session for " << m_sessionId << ". " << e.what();
        } catch (...) {
            Log::line(LogPriority::Error) << "Ignored unknown error while calling end session for " << m_sessionId;
        }
        if (!failed || discard || !transient || retry == std::size(END_SESSION_RETRY_WAITS) ||
            !m_host.transfersMayContinue())
            break;
        co_await wait(END_SESSION_RETRY_WAITS[retry]);
    }
    if (failed && !discard)
        Log::line(LogPriority::Warning) << "Encountered error while finalizing upload session " << m_sessionId
                                        << ". All files have been uploaded and verified, so upload will not be retried";
    // A stop leaves the session to the next start; given up for good, it is not tried again.
    co_return !failed || m_host.transfersMayContinue();
}
