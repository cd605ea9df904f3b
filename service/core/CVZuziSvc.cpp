#include "service/core/CVZuziSvc.h"

#include "common/commands/TestCfg.h"
#include "foundation/encrypt/InitOpenSSL.h"
#include "foundation/inet/EmailNotify.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ItemTree.h"
#include "foundation/platform/LinkProtection.h"
#include "foundation/platform/Platform.h"
#include "foundation/threadpool/ThreadPool.h"
#include "service/monitor/DirMonitor.h"
#include "service/upload/UploadThreadFunc.h"
#include "service/upload/FileNames.h"
#include "service/upload/SessionFolders.h"
#include "service/upload/UploadedMark.h"

#include <chrono>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The credential keys the configuration lacks, for the operator who must add them.
std::vector<std::string> missingCredentials(const Settings& s)
{
    std::vector<std::string> missing;
    const std::pair<bool, const char*> keys[] = {{s.account().empty(), "AccountId"},
                                                 {s.nodeId() <= 0, "SpoolerId"},
                                                 {s.keyId() <= 0, "KeyId"},
                                                 {s.keyData().empty(), "PublicKey"}};
    for (const auto& [absent, key] : keys)
        if (absent)
            missing.emplace_back(key);
    return missing;
}

// The failure kinds as metrics label them; every kind is listed, also at 0.
constexpr std::pair<UploadFailure, const char*> FAILURE_LABELS[] = {
    {UploadFailure::Move, "move"},
    {UploadFailure::Session, "session"},           {UploadFailure::Transfer, "transfer"},
    {UploadFailure::Verification, "verification"}, {UploadFailure::ServerWait, "server_wait"},
    {UploadFailure::Disposal, "disposal"},         {UploadFailure::Abandoned, "abandoned"}};

constexpr Ipc::PauseReason::Kind PAUSE_KINDS[] = {
    Ipc::PauseReason::Kind::Administrator, Ipc::PauseReason::Kind::Server, Ipc::PauseReason::Kind::MissingKeys,
    Ipc::PauseReason::Kind::InvalidConfiguration, Ipc::PauseReason::Kind::UnprotectedLinks,
    Ipc::PauseReason::Kind::Unknown};

std::int64_t secondsSince1970(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The process's start, which clients show as the service's uptime.
const std::int64_t g_processStarted = secondsSince1970(std::chrono::system_clock::now());

// Entries in a folder the service works on; hidden ones (its marks and partial archives) are
// not items.
std::uint64_t itemsIn(const fs::path& folder)
{
    std::uint64_t items = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        items += it->path().filename().string().starts_with('.') ? 0 : 1;
    return items;
}

Ipc::PauseReason ordered(Ipc::PauseReason::Kind kind, std::int64_t until = 0)
{
    Ipc::PauseReason why;
    why.kind = kind;
    why.until = until;
    return why;
}

Ipc::PauseReason cannotRun(Ipc::PauseReason::Kind kind, std::string detail)
{
    Ipc::PauseReason why;
    why.kind = kind;
    why.detail = std::move(detail);
    return why;
}

std::function<void()> g_reinitHook;

// What of an item's last error clients are shown (a server's answer may be long).
constexpr std::size_t LAST_ERROR_BYTES = 1'024;

} // namespace

void CVZuziSvc::setReinitHook(std::function<void()> hook) { g_reinitHook = std::move(hook); }

CVZuziSvc::CVZuziSvc(UploadSessionFactory makeSession, ClientListenerFactory makeListener)
    : m_makeSession(std::move(makeSession)), m_makeListener(std::move(makeListener))
{
}

CVZuziSvc::~CVZuziSvc()
{
    if (m_listener)
        m_listener->shutdown();
}

bool CVZuziSvc::init4Upkeep()
{
    m_config.loadSettings(); // so that trace logging follows the configuration
    return true;
}

bool CVZuziSvc::initSvc()
{
    try {
        if (!m_config.loadSettings())
            return false;
        m_metrics.retarget(m_config.settings().metricsFile());
        const fs::path exe = Platform::inst().exeFullPath();
        const std::string summary = m_config.settings().dump();
        Log::line(LogPriority::Notice) << logQuoted(exe) << " version " CVZ_VERSION_SHORT " running with:\n" << summary;
        if (!m_listener && m_makeListener)
            m_listener = m_makeListener(*this);
        // Called without the state lock: a handler waiting for that lock must not hold up a
        // replacement of the listener, which waits for the handlers.
        if (m_listener)
            m_listener->refresh(m_config.settings());
        return true;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Service initialization failed. " << e.what();
    } catch (...) {
        Log::line(LogPriority::Error) << "Service initialization failed with unknown error";
    }
    return false;
}

void CVZuziSvc::stopSvc() { changeState(SvcState::ShuttingDown); }

SvcState CVZuziSvc::state() const
{
    std::lock_guard lock(m_stateMutex);
    return m_state;
}

bool CVZuziSvc::paused() const { return m_paused; }

Ipc::PauseReason CVZuziSvc::pauseReason() const
{
    std::lock_guard lock(m_stateMutex);
    return m_pauseReason;
}

unsigned CVZuziSvc::activeUploadCount() const
{
    std::lock_guard lock(m_uploadsMutex);
    return static_cast<unsigned>(m_scheduled.size());
}

void CVZuziSvc::runSvc()
{
    m_openSslInit = std::make_unique<Encrypt::InitOpenSSL>();
    try {
        for (;;) {
            // The state is read and set under the lock; reading the configuration, checking the
            // folders and mailing happen outside it, so a stop never waits for them.
            SvcState seen;
            {
                std::lock_guard lock(m_stateMutex);
                seen = m_state;
                if (seen == SvcState::Cleaning)
                    m_state = SvcState::Pausing;
            }
            if (seen == SvcState::ShuttingDown)
                break;
            if (seen == SvcState::Cleaning)
                cleanFolders();
            if (seen == SvcState::Reconfigurating || seen == SvcState::Resuming) {
                if (!initSvc()) {
                    Log::line(LogPriority::Error) << "Initialization failed on resume/reconfigure. Exitting the OS "
                                                  << Service::TERM4SVC;
                    notify(std::string("Failed to initialize! Shutting down the OS ") + Service::TERM4SVC +
                           ". Contact customer service for help");
                    std::lock_guard lock(m_stateMutex);
                    m_state = SvcState::ShuttingDown;
                    continue;
                }
                if (g_reinitHook)
                    g_reinitHook();
            }
            if (seen == SvcState::Running || seen == SvcState::Reconfigurating || seen == SvcState::Resuming) {
                Ipc::PauseReason whyNot;
                const bool prepared = prepareForRunning(whyNot);
                std::lock_guard lock(m_stateMutex);
                // A request that came meanwhile wins: the loop acts on it next. A save that came
                // after the settings were read makes the loop read them again.
                if (m_state == seen && !m_config.runIsLatest()) {
                    m_state = SvcState::Reconfigurating;
                } else if (m_state == seen && prepared) {
                    m_state = SvcState::Running;
                    m_paused = false;
                } else if (m_state == seen) {
                    Log::line(LogPriority::Warning) << "Failed to prepare for running. Pausing svc";
                    m_state = SvcState::Pausing;
                    m_pauseSecs = UNLIMITED_PAUSE_SECS;
                    m_pauseReason = std::move(whyNot);
                }
                m_metrics.changed();
                if (m_paused) {
                    // No run uses them: nothing of a run outlives it.
                    m_monitor.reset();
                    m_pool.reset();
                }
            }
            if (state() == SvcState::ShuttingDown)
                break;
            if (!m_paused)
                runUploads();
            else
                runPaused();
        }
    } catch (const std::exception& e) {
        Log::line(LogPriority::Critical) << "Stopping process due to error in main service routine! " << e.what();
    } catch (...) {
        Log::line(LogPriority::Critical) << "Unknown error in main service routine! Stopping the process";
    }
    m_metrics.finish();
    if (m_listener) {
        m_listener->shutdown();
        m_listener.reset();
    }
    Inet::shutdown();
}

bool CVZuziSvc::prepareForRunning(Ipc::PauseReason& whyNot)
{
    const Settings& s = m_config.settings();
    // Defaults the service fell back to must not run: a typo in "BackupExpireSecs" would
    // otherwise delete every kept backup.
    if (const std::vector<std::string>& findings = m_config.fileFindings(); !findings.empty()) {
        Log::line(LogPriority::Error) << "The configuration file has " << findings.size()
                                      << " problem(s), listed above. Service can not upload any items until the file "
                                         "is mended and saved, or reloaded (SIGHUP)";
        std::string detail;
        for (const std::string& finding : findings)
            detail += (detail.empty() ? "" : "; ") + finding;
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, detail);
        return false;
    }
    if (!s.hasCredentials()) {
        const std::string file = logQuoted(Platform::inst().defCfgPath());
        const std::vector<std::string> missing = missingCredentials(s);
        std::string keys;
        for (const std::string& key : missing)
            keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
        Log::line(LogPriority::Error)
            << "Service configuration is missing authentication information! Service can not upload any items. "
            << "Missing keys: " << keys << " in " << file;
        whyNot = cannotRun(Ipc::PauseReason::Kind::MissingKeys, "in " + file);
        whyNot.missingKeys = missing;
        return false;
    }
    if (s.incomingDir().empty() || s.outgoingDir().empty()) {
        Log::line(LogPriority::Error) << "Service configuration is missing folder information!";
        notify("Missing service folders information in settings. Service can not upload any items. Contact customer "
               "service for help");
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, "no Incoming or Outgoing folder");
        return false;
    }
    if (std::string error; !checkFolders(&error)) {
        notify("Unable to access service folders. Service can not upload any items. Contact customer service for help");
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, "the folders cannot be used: " + error);
        return false;
    }
    if (!incomingIsSafe(&whyNot))
        return false;
    m_pool = std::make_unique<ThreadPool>(s.uploadThreadsCount(), &Inet::threadShutdown);
    m_monitor = std::make_unique<DirMonitor>(s.incomingDir(), m_config.runningFlag(),
                                             [this](std::function<void()> listener) {
                                                 return m_config.subscribe(std::move(listener));
                                             },
                                             std::chrono::seconds(s.rescanSecs()));
    return true;
}

bool CVZuziSvc::incomingIsSafe(Ipc::PauseReason* whyNot)
{
    const std::string risk = sharedFolderRisk(m_config.settings().incomingDir());
    if (risk.empty())
        return true;
    Log::line(LogPriority::Error) << "Service can not take items from the Incoming folder: " << risk;
    notify("The service stopped taking items: " + risk + ". Contact customer service for help");
    *whyNot = cannotRun(Ipc::PauseReason::Kind::UnprotectedLinks, risk);
    return false;
}

bool CVZuziSvc::checkFolders(const Settings& s, std::string* error) const
{
    if (s.incomingDir().empty() || s.outgoingDir().empty() || s.backupDir().empty()) {
        Log::line(LogPriority::Error) << "Service failed to access configured folders! Error: some config paths are "
                                         "empty: in dir "
                                      << logQuoted(s.incomingDir()) << ", out dir " << logQuoted(s.outgoingDir())
                                      << ", bck dir " << logQuoted(s.backupDir());
        if (error)
            *error = "Invalid/empty configuration";
        return false;
    }
    try {
        Platform& platform = Platform::inst();
        platform.chkCreateDirPerms(s.incomingDir());
        platform.chkCreatePrivateDir(s.outgoingDir());
        platform.chkCreateDirPerms(s.backupDir());
        return true;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Service failed to access configured folders! Error: " << e.what();
        if (error)
            *error = e.what();
        return false;
    }
}

void CVZuziSvc::runUploads()
{
    Log::line(LogPriority::Notice) << "Svc running";
    const Settings& s = m_config.settings();
    m_config.purgeExpiredBackups({});
    try {
        scanForLeftovers();
    } catch (const std::exception& e) {
        Log::line(LogPriority::Notice) << "Service can not start! Error while checking outgoing folder "
                                       << logQuoted(s.outgoingDir()) << " for previous upload attemps. Message: " << e.what();
        requestState(SvcState::Pausing, UNLIMITED_PAUSE_SECS,
                     cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration,
                               "cannot list the Outgoing folder " + logQuoted(s.outgoingDir()) + ": " + e.what()));
        endRun();
        return;
    }
    try {
        while (m_config.running()) {
            const fs::path item = m_monitor->nextChangedItem();
            if (item.empty())
                continue;
            // Looked at again for every item: the kernel's settings or the folder's mode may
            // change while the service runs.
            if (Ipc::PauseReason whyNot; !incomingIsSafe(&whyNot)) {
                requestState(SvcState::Pausing, UNLIMITED_PAUSE_SECS, std::move(whyNot));
                break;
            }
            if (mustSchedule(item))
                scheduleItem(item, ItemFoundIn::Incoming);
            else
                lookAgainAt(item);
        }
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Error while looking for next upload item in " << logQuoted(s.incomingDir())
                                      << ". Message: " << e.what();
        notify(std::string("Service shutting down due to serious error! Please contact support if necessary. Error: ") +
               e.what());
        changeState(SvcState::ShuttingDown);
    }
    endRun();
}

void CVZuziSvc::scanForLeftovers()
{
    const Settings& s = m_config.settings();
    // Before Outgoing is listed: the items of sessions cut short go back there.
    for (const fs::path& folder : SessionFolders::recover(s.outgoingDir()))
        scheduleItem(folder, ItemFoundIn::Outgoing);
    for (const fs::directory_entry& entry : fs::directory_iterator(s.outgoingDir())) {
        if (!m_config.running())
            return;
        if (FileNames::isPartialArchive(entry.path()) || isUnfinishedMove(entry.path()))
            removePartialArchive(entry.path());
        else if (!isIgnorable(entry.path()))
            scheduleItem(entry.path(), ItemFoundIn::Outgoing);
    }
    // A copy into Backup cut short: its item is still in Outgoing, marked done, and goes again.
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
            if (isUnfinishedMove(entry.path()))
                removePartialArchive(entry.path());
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(s.incomingDir())) {
        if (!m_config.running())
            return;
        // What is left of an original whose copy got to Outgoing whole (hidden, never an item).
        if (isUnfinishedMove(entry.path()))
            removePartialArchive(entry.path());
        else if (!isIgnorable(entry.path()) && mustSchedule(entry.path()))
            scheduleItem(entry.path(), ItemFoundIn::Incoming);
    }
}

void CVZuziSvc::removePartialArchive(const fs::path& path)
{
    // An archive, or a copy from another file system, gets its name only once complete: this one
    // was cut short, and what it was made from is still there to be taken again. (Or it is
    // what was left of an original already copied whole.)
    Log::line(LogPriority::Notice) << "Removing the partial archive or copy " << logQuoted(path) << " left by an earlier run";
    std::error_code ec;
    Platform::removeTree(path, ec);
    if (ec)
        Log::line(LogPriority::Warning) << "Failed to remove " << logQuoted(path) << ". " << ec.message();
}

void CVZuziSvc::endRun()
{
    m_paused = true;
    // Both are read before the log line: its lock must not be held while taking another.
    const unsigned queued = activeUploadCount();
    const char* reason = svcStateName(state());
    Log::line(LogPriority::Notice) << "Ending run, waiting workers to exit (>= " << queued
                                   << " queued/active uploads). Reason: " << reason;
    m_pool.reset(); // runs what is queued (each item sees the run is over), then joins
    m_monitor.reset();
    UploadedMark::flush();
}

void CVZuziSvc::runPaused()
{
    Log::line(LogPriority::Notice) << "Svc paused. Listenning for UI requests only";
    bool timedOut = false;
    {
        std::unique_lock lock(m_stateMutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_pauseSecs.load());
        while (m_state == SvcState::Pausing && !timedOut)
            timedOut = m_stateCond.wait_until(lock, until) == std::cv_status::timeout && m_state == SvcState::Pausing;
    }
    if (timedOut)
        changeState(SvcState::Resuming);
}

void CVZuziSvc::cleanFolders()
{
    const Settings& s = m_config.settings();
    const std::pair<fs::path, const char*> folders[] = {
        {s.outgoingDir(), "Failed to clean all items in the outgoing folder. "},
        {s.incomingDir(), "Failed to clean all items in the incoming folder. "}};
    for (const auto& [folder, failure] : folders) {
        std::error_code ec;
        const std::uintmax_t removed = Platform::removeEntriesInside(folder, ec);
        if (ec)
            Log::line(LogPriority::Error) << failure << ec.message();
        else
            Log::line(LogPriority::Notice) << "Cleaned " << removed << " item(s) from " << logQuoted(folder);
    }
}

bool CVZuziSvc::changeState(SvcState requested)
{
    return requestState(requested, UNLIMITED_PAUSE_SECS, ordered(Ipc::PauseReason::Kind::Administrator));
}

bool CVZuziSvc::requestState(SvcState requested, std::uint32_t pauseSecs, Ipc::PauseReason why)
{
    std::lock_guard lock(m_stateMutex);
    const SvcState current = m_state;
    const bool valid = static_cast<std::int32_t>(requested) >= 0 && static_cast<std::int32_t>(requested) < 6;
    if (valid && current < requested && (requested != SvcState::Resuming || current == SvcState::Pausing)) {
        Log::line(LogPriority::Notice) << "Svc changing state from " << svcStateName(current) << " to "
                                       << svcStateName(requested);
        m_state = requested;
        if (requested == SvcState::Pausing || requested == SvcState::Cleaning) {
            m_pauseSecs = pauseSecs;
            m_pauseReason = std::move(why);
        } else {
            m_pauseReason = {}; // the service is on its way to a run
        }
        m_config.stopRunning();
        m_metrics.changed();
        if (current == SvcState::Pausing)
            m_stateCond.notify_one();
        return true;
    }
    if (m_paused && requested == SvcState::Reconfigurating) {
        Log::line(LogPriority::Notice) << "Svc state change ignored from " << svcStateName(current) << " to "
                                       << svcStateName(requested);
        return false;
    }
    Log::line(LogPriority::Notice) << "Invlaid svc state change requested. Current: " << svcStateName(current)
                                   << ", requested: " << svcStateName(requested);
    return false;
}

CVZuziSvc::Save CVZuziSvc::saveSettings(const SettingsEdit& edit)
{
    const std::shared_ptr<const Settings> before = m_config.latest();
    switch (m_config.change(edit)) {
    case Config::Change::Declined: return Save::Declined;
    case Config::Change::NotSaved: return Save::NotSaved;
    case Config::Change::Saved: break;
    }
    // A new bandwidth limit alone holds at once through the upload budget, which reads the latest
    // settings: a run goes on, and so do its uploads in flight.
    if (before && state() == SvcState::Running) {
        const std::shared_ptr<const Settings> after = m_config.latest();
        Settings same = *before;
        same.setBandwidthLimit(after->bandwidthLimit());
        if (same == *after && before->bandwidthLimit() != after->bandwidthLimit()) {
            Log::line(LogPriority::Notice) << "Upload bandwidth limit now " << logQuoted(after->bandwidthLimit());
            return Save::Applying;
        }
    }
    return takeUpLatestSettings();
}

void CVZuziSvc::reloadSvc()
{
    if (m_config.reloadFile())
        takeUpLatestSettings();
}

CVZuziSvc::Save CVZuziSvc::takeUpLatestSettings()
{
    std::lock_guard lock(m_stateMutex);
    const SvcState current = m_state;
    const bool ordered = m_pauseReason.kind == Ipc::PauseReason::Kind::Administrator ||
                         m_pauseReason.kind == Ipc::PauseReason::Kind::Server;
    const bool held = (current == SvcState::Pausing && ordered) || current == SvcState::Cleaning;
    if (held) {
        Log::line(LogPriority::Notice) << "Svc state change ignored from " << svcStateName(current) << " to "
                                       << svcStateName(SvcState::Reconfigurating);
        return Save::AfterPause;
    }
    // A run, or a pause that waits for settings that let it run, takes them up now; a
    // re-initialisation under way reads them again before it runs.
    if (current == SvcState::Running || current == SvcState::Pausing) {
        Log::line(LogPriority::Notice) << "Svc changing state from " << svcStateName(current) << " to "
                                       << svcStateName(SvcState::Reconfigurating);
        m_state = SvcState::Reconfigurating;
        m_pauseReason = {};
        m_config.stopRunning();
        if (current == SvcState::Pausing)
            m_stateCond.notify_one();
    }
    return Save::Applying;
}

bool CVZuziSvc::saveSettingsChange(const SettingsEdit& edit)
{
    return m_config.change(edit) == Config::Change::Saved;
}

bool CVZuziSvc::mustSchedule(const fs::path& path) const
{
    if (m_config.settings().isIgnoredExtension(path)) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Ignoring file change notification for " << logQuoted(path)
                                          << " because extension is ignorable";
        return false;
    }
    std::lock_guard lock(m_uploadsMutex);
    const auto [first, last] = m_scheduled.equal_range(path);
    for (auto it = first; it != last; ++it) {
        if (*it->second.progress == 0) {
            if (g_LogVerbose)
                Log::line(LogPriority::Trace) << "Ignoring file change notification for " << logQuoted(path)
                                              << " because it is already scheduled";
            return false;
        }
    }
    return true;
}

void CVZuziSvc::scheduleItem(const fs::path& path, ItemFoundIn where)
{
    auto item = std::make_shared<UploadThreadFunc>(*this, m_pool->ioService(), path, where);
    {
        std::lock_guard lock(m_uploadsMutex);
        m_scheduled.emplace(item->path(), ScheduledItem{item->progress(), {}, {}, item});
    }
    m_metrics.changed();
    item->start();
}

void CVZuziSvc::lookAgainAt(const fs::path& path) const
{
    // Woken outside the lock, where an item may also be let go.
    std::vector<std::shared_ptr<UploadThreadFunc>> waiting;
    {
        std::lock_guard lock(m_uploadsMutex);
        const auto [first, last] = m_scheduled.equal_range(path);
        for (auto it = first; it != last; ++it)
            if (auto item = it->second.item.lock(); item && *it->second.progress == 0)
                waiting.push_back(std::move(item));
    }
    for (const auto& item : waiting)
        item->lookAgain();
}

void CVZuziSvc::unscheduleItem(const fs::path& path, const UploadProgress& progress)
{
    {
        std::lock_guard lock(m_uploadsMutex);
        const auto [first, last] = m_scheduled.equal_range(path);
        for (auto it = first; it != last; ++it) {
            if (it->second.progress == progress) {
                m_scheduled.erase(it);
                break;
            }
        }
    }
    m_metrics.changed();
}

void CVZuziSvc::uploadFailed(const UploadProgress& progress, UploadFailure kind, const std::string& error)
{
    {
        std::lock_guard lock(m_uploadsMutex);
        ++m_counts.failures[kind];
        for (auto& [path, item] : m_scheduled)
            if (item.progress == progress)
                item.lastError = cutUtf8(error, LAST_ERROR_BYTES);
    }
    m_metrics.changed();
}

void CVZuziSvc::uploadWaits(const UploadProgress& progress, std::optional<std::chrono::system_clock::time_point> nextAttempt)
{
    std::lock_guard lock(m_uploadsMutex);
    for (auto& [path, item] : m_scheduled)
        if (item.progress == progress)
            item.nextAttempt = nextAttempt;
}

void CVZuziSvc::uploadVerified(std::uint64_t bytes)
{
    {
        std::lock_guard lock(m_uploadsMutex);
        ++m_counts.documents;
        m_counts.bytes += bytes;
        m_counts.lastSuccess = secondsSince1970(std::chrono::system_clock::now());
    }
    m_metrics.changed();
}

void CVZuziSvc::uploadRejected()
{
    {
        std::lock_guard lock(m_uploadsMutex);
        ++m_counts.rejected;
    }
    m_metrics.changed();
}

ServiceFigures CVZuziSvc::figures() const
{
    ServiceFigures f;
    f.running = !m_paused;
    const Ipc::PauseReason why = pauseReason();
    for (const Ipc::PauseReason::Kind kind : PAUSE_KINDS)
        f.pausedFor[Ipc::PauseReason::label(kind)] = m_paused && why.kind == kind;
    const std::shared_ptr<const Settings> latest = m_config.latest();
    if (latest) {
        f.incomingItems = itemsIn(latest->incomingDir());
        f.outgoingItems = itemsIn(latest->outgoingDir());
    }
    if (const std::uint64_t limit = m_bandwidth.inForce().bytesPerSec; limit != Bandwidth::UNLIMITED)
        f.bandwidthLimit = limit;
    std::lock_guard lock(m_uploadsMutex);
    f.documentsUploaded = m_counts.documents;
    f.bytesUploaded = m_counts.bytes;
    f.rejectedItems = m_counts.rejected;
    for (const auto& [kind, label] : FAILURE_LABELS) {
        const auto counted = m_counts.failures.find(kind);
        f.failures[label] = counted == m_counts.failures.end() ? 0 : counted->second;
    }
    f.lastSuccess = m_counts.lastSuccess;
    f.currentUploads = m_scheduled.size();
    return f;
}

Ipc::ServiceTotals CVZuziSvc::totals() const
{
    Ipc::ServiceTotals t;
    t.version = CVZ_VERSION_TEXT;
    t.started = g_processStarted;
    if (const Bandwidth::InForce bandwidth = m_bandwidth.inForce(); bandwidth.bytesPerSec != Bandwidth::UNLIMITED) {
        t.bandwidthLimit = static_cast<std::int64_t>(std::min<std::uint64_t>(bandwidth.bytesPerSec, INT64_MAX));
        if (bandwidth.until)
            t.bandwidthUntil = secondsSince1970(*bandwidth.until);
    }
    std::lock_guard lock(m_uploadsMutex);
    t.documents = m_counts.documents;
    t.bytes = m_counts.bytes;
    t.lastSuccess = m_counts.lastSuccess;
    return t;
}

void CVZuziSvc::reportUploads(json::Object& response) const
{
    json::Array uploads;
    {
        std::lock_guard lock(m_uploadsMutex);
        for (const auto& [path, item] : m_scheduled) {
            const std::int32_t value = *item.progress;
            json::Object entry;
            // JSON carries UTF-8 only: a name in another encoding is shown escaped.
            const std::string name = path.filename().string();
            entry.set("name", isUtf8(name) ? name : escapeControls(name));
            entry.set("sts", value == 0 ? std::string("Upload Pending") : std::to_string(value / 10) + "% Uploaded");
            if (!item.lastError.empty())
                entry.set(Ipc::UPLOAD_LAST_ERROR, isUtf8(item.lastError) ? item.lastError : escapeControls(item.lastError));
            if (item.nextAttempt)
                entry.set(Ipc::UPLOAD_NEXT_ATTEMPT, static_cast<long long>(secondsSince1970(*item.nextAttempt)));
            uploads.append(entry);
        }
    }
    response.set("vals", uploads);
}

std::unique_ptr<UploadSessionI> CVZuziSvc::makeSession(const fs::path& outPath, UploadProgress progress)
{
    return m_makeSession(outPath, *this, std::move(progress));
}

bool CVZuziSvc::transfersMayContinue() const
{
    return m_config.running() || state() == SvcState::Reconfigurating;
}

Subscription CVZuziSvc::subscribeRunningChange(std::function<void()> listener)
{
    return m_config.subscribe(std::move(listener));
}

void CVZuziSvc::serverReconfigured() { changeState(SvcState::Reconfigurating); }

void CVZuziSvc::serverPaused(std::uint32_t secs)
{
    const std::int64_t until =
        secs >= UNLIMITED_PAUSE_SECS ? 0 : secondsSince1970(std::chrono::system_clock::now()) + secs;
    requestState(SvcState::Pausing, secs, ordered(Ipc::PauseReason::Kind::Server, until));
}

void CVZuziSvc::notify(const std::string& body, const Settings* settings) const
{
    const std::shared_ptr<const Settings> latest = settings ? nullptr : m_config.latest();
    const Settings& s = settings ? *settings : *latest;
    Inet::EmailNotify mail(s.inetCfg(), s.emailCfg());
    // A mail server that does not answer must not hold up a stop; the body is logged then.
    mail.abortWhen([this] { return state() == SvcState::ShuttingDown; });
    mail.bodyStream() << body;
    // Sent when it goes out of scope; a failure is logged there and never thrown.
}
