/*
 * Drives the upload service through its states. runSvc loops: it reads the state under
 * m_stateMutex, re-initialises from the configuration on Reconfigurating or Resuming, prepares a
 * run, and then either takes items until the configuration stops running or waits paused. Requests
 * from clients, the server and the run itself go through requestState, which moves only to a state
 * later in enum order (Resuming only from Pausing). It also writes or removes an administrator's
 * stored pause and wakes the paused wait. Saves and reloads reach the service through
 * takeUpLatestSettings, while totals, figures and cleaning list the folders directly.
 */
#include "service/core/CVZuziSvc.h"

#include "service/core/OutgoingFolders.h"
#include "service/core/StoredPause.h"

#include "common/commands/TestCfg.h"
#include "foundation/encrypt/InitOpenSSL.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/ItemTree.h"
#include "foundation/platform/LinkProtection.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "foundation/threadpool/ThreadPool.h"
#include "service/monitor/DirMonitor.h"
#include "service/upload/ItemOnDisk.h"
#include "service/upload/SessionFolders.h"
#include "service/upload/UploadThreadFunc.h"
#include "service/upload/UploadedMark.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The pause kinds that addStateFigures reports, each as a flag of its own.
constexpr Ipc::PauseReason::Kind PAUSE_KINDS[] = {
    Ipc::PauseReason::Kind::Administrator,    Ipc::PauseReason::Kind::Server,
    Ipc::PauseReason::Kind::MissingKeys,      Ipc::PauseReason::Kind::InvalidConfiguration,
    Ipc::PauseReason::Kind::UnprotectedLinks, Ipc::PauseReason::Kind::Unknown};

// Entries in a folder the service works on, and the first of their names in name order; hidden
// ones (its marks and partial archives) are not items.
Ipc::ServiceTotals::Waiting itemsIn(const std::vector<fs::path>& folders)
{
    // count takes every entry not starting with a dot in all folders, while names keeps only the
    // first MAX_WAITING_NAMES in name order.
    Ipc::ServiceTotals::Waiting items;
    items.count = 0;
    std::set<std::string> first;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // A folder that cannot be listed, or an error partway through, ends that folder's listing
        // quietly; the other folders are still counted.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with('.'))
                continue;
            ++items.count;
            // JSON carries UTF-8 only: a name in another encoding is shown escaped.
            first.insert(isUtf8(name) ? std::move(name) : escapeControls(name));
            // Past the cap, the largest name is dropped. Example: with a cap of 2 and names c, a,
            // b, the set ends as a, b and count is 3. The same name in two folders is counted
            // twice but listed once.
            if (first.size() > Ipc::ServiceTotals::MAX_WAITING_NAMES)
                first.erase(std::prev(first.end()));
        }
    }
    items.names.assign(first.begin(), first.end());
    return items;
}

// A pause someone asked for; until 0 means no end time, as serverPaused passes for an unlimited
// pause.
Ipc::PauseReason ordered(Ipc::PauseReason::Kind kind, std::int64_t until = 0)
{
    Ipc::PauseReason why;
    why.kind = kind;
    why.until = until;
    return why;
}

// A pause because the service cannot run, with the cause in detail for clients.
Ipc::PauseReason cannotRun(Ipc::PauseReason::Kind kind, std::string detail)
{
    Ipc::PauseReason why;
    why.kind = kind;
    why.detail = std::move(detail);
    return why;
}

// Called after each successful re-initialisation in runSvc; while empty, nothing is called.
std::function<void()> g_reinitHook;

} // namespace

void CVZuziSvc::setReinitHook(std::function<void()> hook) { g_reinitHook = std::move(hook); }

CVZuziSvc::CVZuziSvc(UploadSessionFactory makeSession, ClientListenerFactory makeListener)
    : m_makeSession(std::move(makeSession)), m_makeListener(std::move(makeListener))
{
}

CVZuziSvc::~CVZuziSvc()
{
    // runSvc has usually released the listener already; this covers a service that never ran its
    // loop.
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
        m_config.loadSettings();
        // Runs on every re-initialisation, so metrics, the logged summary and the listener follow
        // each new configuration.
        m_items.metrics().retarget(m_config.settings().metricsFile());
        const fs::path exe = ProductPaths::exeFullPath();
        const std::string summary = m_config.settings().dump();
        Log::line(LogPriority::Notice) << logQuoted(exe) << " version " CVZ_VERSION_SHORT " running with:\n" << summary;
        // The listener is made once, at the first init that has a factory; later inits only
        // refresh it.
        if (!m_listener && m_makeListener)
            m_listener = m_makeListener(*this);
        // Called without the state lock: a handler waiting for that lock must not hold up a
        // replacement of the listener, which waits for the handlers.
        if (m_listener)
            m_listener->refresh(m_config.settings());
        return true;
    } catch (const std::exception& e) {
        // Any exception makes init return false; runSvc then sends the failure notice and shuts
        // the service down.
        Log::line(LogPriority::Error) << "Service initialization failed. " << e.what();
    } catch (...) {
        Log::line(LogPriority::Error) << "Service initialization failed with unknown error";
    }
    return false;
}

// A stop is an ordinary state request, so it is refused when the current state is not below
// ShuttingDown.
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

void CVZuziSvc::takeUpStoredPause()
{
    // Runs before the loop's first pass: a pause stored before a restart pauses again without an
    // end, with the administrator's kind, time and name.
    const fs::path file = StoredPause::file();
    const StoredPause::Found found = StoredPause::read(file);
    switch (found.kind) {
    case StoredPause::Found::Kind::None:
        return;
    case StoredPause::Found::Kind::Foreign:
        // A foreign record leaves the service to run as usual.
        Log::line(LogPriority::Warning) << "Ignoring the stored pause " << logQuoted(file) << ": " << found.problem;
        return;
    case StoredPause::Found::Kind::Damaged:
        Log::line(LogPriority::Error) << "The stored pause " << logQuoted(file) << " is damaged (" << found.problem
                                      << "): the service stays paused until it is resumed";
        break;
    case StoredPause::Found::Kind::Pause:
        Log::line(LogPriority::Notice) << "Paused by an administrator (" << escapeControls(found.record.by)
                                       << ") before the restart: the service stays paused until it is resumed";
        break;
    }
    // For a damaged record, since and by are whatever read() left in it; the detail says the
    // record is damaged.
    Ipc::PauseReason why = ordered(Ipc::PauseReason::Kind::Administrator);
    why.since = found.record.since;
    why.by = found.record.by;
    if (found.kind == StoredPause::Found::Kind::Damaged)
        why.detail = "kept across a restart; its record is damaged";
    std::lock_guard lock(m_stateMutex);
    // Set directly rather than through requestState, so the record is not written again and the
    // ordering rule does not apply.
    m_state = SvcState::Pausing;
    m_pauseSecs = UNLIMITED_PAUSE_SECS;
    m_pauseReason = std::move(why);
}

void CVZuziSvc::runSvc()
{
    // Kept until the service object goes, before any upload starts.
    m_openSslInit = std::make_unique<Encrypt::InitOpenSSL>();
    takeUpStoredPause();
    {
        std::lock_guard lock(m_outgoingMutex);
        // Read once per loop; scanForLeftovers, takeInEarlierOutgoing and the totals use it
        // afterwards under m_outgoingMutex.
        m_outgoingFolders = OutgoingFolders::read(OutgoingFolders::file());
    }
    try {
        for (;;) {
            // The state is read and set under the lock; reading the configuration, checking the
            // folders and mailing happen outside it, so a stop never waits for them.
            SvcState seen;
            {
                std::lock_guard lock(m_stateMutex);
                seen = m_state;
                // Cleaning turns into Pausing under the same lock before the folders are cleaned,
                // so a request during cleanFolders is compared with Pausing.
                if (seen == SvcState::Cleaning)
                    m_state = SvcState::Pausing;
            }
            if (seen == SvcState::ShuttingDown)
                break;
            if (seen == SvcState::Cleaning)
                cleanFolders();
            if (seen == SvcState::Reconfigurating || seen == SvcState::Resuming) {
                // A failed init ends the service: ShuttingDown is set directly, and the next pass
                // breaks out of the loop.
                if (!initSvc()) {
                    m_notices.initializationFailed();
                    std::lock_guard lock(m_stateMutex);
                    m_state = SvcState::ShuttingDown;
                    continue;
                }
                if (g_reinitHook)
                    g_reinitHook();
            }
            if (seen == SvcState::Running || seen == SvcState::Reconfigurating || seen == SvcState::Resuming) {
                Ipc::PauseReason whyNot;
                // Called outside the lock; its outcome is applied only when no other request
                // changed the state meanwhile, otherwise m_paused keeps its value and the loop
                // acts on the new state.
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
                // Figures change after every preparation, whether it passed, failed or was
                // overtaken.
                m_items.metrics().changed();
                if (m_paused) {
                    // No run uses them: nothing of a run outlives it.
                    m_monitor.reset();
                    m_pool.reset();
                }
            }
            // A stop that came during preparation ends the loop before a run begins.
            if (state() == SvcState::ShuttingDown)
                break;
            // runUploads returns when the run stops, and runPaused when the pause ends or is left;
            // either way the loop reads the state again.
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
    // Reached however the loop ended: metrics are finished, then the listener is shut down and
    // released, then Inet is shut down.
    m_items.metrics().finish();
    if (m_listener) {
        m_listener->shutdown();
        m_listener.reset();
    }
    Inet::shutdown();
}

bool CVZuziSvc::prepareForRunning(Ipc::PauseReason& whyNot)
{
    // The checks run in order, and the first failure fills whyNot and returns false, so one reason
    // is reported at a time; only after all pass are the pool and the monitor made.
    const Settings& s = m_config.settings();
    // Defaults the service fell back to must not run: a typo in the backup expiry would
    // otherwise delete every kept backup.
    if (const std::vector<std::string>& findings = m_config.fileFindings(); !findings.empty()) {
        Log::line(LogPriority::Error) << "The configuration file has " << findings.size()
                                      << " problem(s), listed above. Service can not upload any items until the file "
                                         "is mended and saved, or reloaded (SIGHUP)";
        // Findings are joined into one detail. Example: findings a and b give the detail "a; b".
        std::string detail;
        for (const std::string& finding : findings)
            detail += (detail.empty() ? "" : "; ") + finding;
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, detail);
        return false;
    }
    if (!s.hasCredentials()) {
        const std::string file = logQuoted(ProductPaths::defCfgPath());
        const std::vector<std::string> missing = s.missingCredentialKeys();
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
    // Checked before checkFolders, so the notice says the folders are missing rather than
    // unusable.
    if (s.incomingDir().empty() || s.outgoingDir().empty()) {
        m_notices.foldersMissing();
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, "no Incoming or Outgoing folder");
        return false;
    }
    if (std::string error; !checkFolders(&error)) {
        m_notices.foldersUnusable();
        whyNot = cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration, "the folders cannot be used: " + error);
        return false;
    }
    // A non-empty text from sharedFolderRisk stops the run, with the UnprotectedLinks kind and
    // that text as detail.
    if (const std::string risk = incomingRisk(); !risk.empty()) {
        m_notices.incomingUnsafe(risk);
        whyNot = cannotRun(Ipc::PauseReason::Kind::UnprotectedLinks, risk);
        return false;
    }
    // Both are made only here, and reset in endRun or when the loop stays paused. The monitor
    // watches Incoming with the rescan interval from the settings and subscribes to changes of the
    // running flag.
    m_pool = std::make_unique<ThreadPool>(s.uploadThreadsCount(), &Inet::threadShutdown);
    m_monitor = std::make_unique<DirMonitor>(
        s.incomingDir(), m_config.runningFlag(),
        [this](std::function<void()> listener) { return m_config.subscribe(std::move(listener)); },
        std::chrono::seconds(s.rescanSecs()));
    return true;
}

std::string CVZuziSvc::incomingRisk() const { return sharedFolderRisk(m_config.settings().incomingDir()); }

bool CVZuziSvc::incomingMayBeTaken()
{
    // Looked at again for every item seen and taken: the kernel's settings or the folder's mode
    // may change while the service runs.
    const std::string risk = incomingRisk();
    if (risk.empty())
        return true;
    // Mailed by the one whose request pauses the run.
    if (requestState(SvcState::Pausing, UNLIMITED_PAUSE_SECS,
                     cannotRun(Ipc::PauseReason::Kind::UnprotectedLinks, risk)))
        m_notices.incomingUnsafe(risk);
    // False once any risk is seen, even if another request moved the state first, so runUploads
    // stops taking items.
    return false;
}

bool CVZuziSvc::checkFolders(const Settings& s, std::string* error) const
{
    // All three folders must be set before any is touched; the error text goes to *error only when
    // a pointer is given.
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
        // Outgoing goes through chkCreatePrivateDir, the other two through chkCreateDirPerms; the
        // first exception stops the rest.
        FileMoves::chkCreateDirPerms(s.incomingDir());
        FileMoves::chkCreatePrivateDir(s.outgoingDir());
        FileMoves::chkCreateDirPerms(s.backupDir());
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
    m_expiredBackups.listAgain(); // the expiry may differ from the last run's
    m_expiredBackups.purge(s, {});
    try {
        // Leftovers are handled before the first new item. A failure pauses the service with
        // InvalidConfiguration, and endRun still runs.
        scanForLeftovers();
    } catch (const std::exception& e) {
        Log::line(LogPriority::Notice) << "Service can not start! Error while checking outgoing folder "
                                       << logQuoted(s.outgoingDir())
                                       << " for previous upload attemps. Message: " << e.what();
        requestState(SvcState::Pausing, UNLIMITED_PAUSE_SECS,
                     cannotRun(Ipc::PauseReason::Kind::InvalidConfiguration,
                               "cannot list the Outgoing folder " + logQuoted(s.outgoingDir()) + ": " + e.what()));
        endRun();
        return;
    }
    try {
        while (m_config.running()) {
            const fs::path item = m_monitor->nextChangedItem();
            // An empty path carries no item; the loop checks running again.
            if (item.empty())
                continue;
            if (!incomingMayBeTaken())
                break;
            // A path with an ignored extension, or one already pending, is not scheduled again.
            if (mustSchedule(item))
                scheduleItem(item, ItemFoundIn::Incoming);
            else
                lookAgainAt(item);
        }
    } catch (const std::exception& e) {
        // A failure to watch Incoming is mailed and ends the service rather than pausing it.
        m_notices.watchingFailed(s.incomingDir(), e.what());
        changeState(SvcState::ShuttingDown);
    }
    // Every way out of a run ends here, waiting for the pool's workers.
    endRun();
}

void CVZuziSvc::scanForLeftovers()
{
    const Settings& s = m_config.settings();
    // Before any folder is listed: moves across file systems cut short are finished or undone.
    // Items reach Outgoing from Incoming and from earlier Outgoing folders, and Backup from
    // every Outgoing folder: a move into a folder is judged with all of its sources at once.
    const std::vector<fs::path> earlier = earlierOutgoingFolders();
    for (const fs::path& outgoing : earlier)
        finishMovesCutShort(s.incomingDir(), outgoing);
    // Example: with earlier Outgoing folders E1 and E2, moves into Outgoing are judged from
    // Incoming, E1 and E2. Then the first source is replaced by Outgoing, so Backup and Rejected
    // are judged from Outgoing, E1 and E2.
    std::vector<fs::path> sources{s.incomingDir()};
    sources.insert(sources.end(), earlier.begin(), earlier.end());
    finishMovesCutShort(sources, s.outgoingDir());
    sources.front() = s.outgoingDir();
    for (const fs::path& kept : {s.backupDir(), s.rejectedDir()})
        finishMovesCutShort(sources, kept);
    // Run in every folder that items are moved out of, once the moves into each folder have been
    // judged.
    removeMovedOriginals(s.incomingDir());
    for (const fs::path& outgoing : earlier)
        removeMovedOriginals(outgoing);
    removeMovedOriginals(s.outgoingDir());
    // Earlier Outgoing folders are emptied into the one in use before it is listed, so the items
    // moved are scheduled with it.
    takeInEarlierOutgoing(earlier);
    // Before Outgoing is listed: the items of sessions cut short go back there.
    for (const fs::path& folder : SessionFolders::recover(s.outgoingDir()))
        scheduleItem(folder, ItemFoundIn::Outgoing);
    ItemOnDisk::finishPacking(s.outgoingDir());
    for (const fs::directory_entry& entry : fs::directory_iterator(s.outgoingDir())) {
        // A stop during the listing leaves the rest for the next run.
        if (!m_config.running())
            return;
        if (!isIgnorable(entry.path()))
            scheduleItem(entry.path(), ItemFoundIn::Outgoing);
    }
    // Incoming is listed by its monitor once the folder is watched: listed here as well, an item
    // dropped meanwhile would be seen twice and its first wait cut short.
}

std::vector<fs::path> CVZuziSvc::earlierOutgoingFolders() const
{
    const fs::path inUse = m_config.settings().outgoingDir();
    std::vector<fs::path> earlier;
    std::lock_guard lock(m_outgoingMutex);
    for (const fs::path& folder : m_outgoingFolders) {
        std::error_code ec;
        // symlink_status keeps a link to a folder from counting, and a status that cannot be read
        // counts as not a directory.
        if (folder != inUse && fs::is_directory(fs::symlink_status(folder, ec)))
            earlier.push_back(folder);
    }
    return earlier;
}

void CVZuziSvc::takeInEarlierOutgoing(const std::vector<fs::path>& earlier)
{
    const fs::path inUse = m_config.settings().outgoingDir();
    // The new record: the folder in use first, then each earlier folder that could not be read or
    // still holds items.
    std::vector<fs::path> folders{inUse};
    for (const fs::path& from : earlier) {
        std::vector<fs::path> left;
        try {
            // moveItems returns what it left behind; the running callback lets it stop early.
            left = OutgoingFolders::moveItems(from, inUse, [this] { return m_config.running(); });
        } catch (const fs::filesystem_error& e) {
            Log::line(LogPriority::Error)
                << "Cannot take the items of the earlier Outgoing folder " << logQuoted(from) << ". " << e.what();
            folders.push_back(from);
            continue;
        }
        if (left.empty())
            continue;
        folders.push_back(from);
        // Items left behind because the service is stopping are kept in the record but not logged
        // as stuck.
        if (!m_config.running())
            continue;
        std::string names;
        for (const fs::path& item : left)
            names += (names.empty() ? "" : ", ") + logQuoted(item.filename());
        Log::line(LogPriority::Error) << left.size() << " item(s) stay in the earlier Outgoing folder "
                                      << logQuoted(from) << ", which the service no longer uploads from: " << names
                                      << ". They are moved to " << logQuoted(inUse) << " at the next start";
    }
    std::lock_guard lock(m_outgoingMutex);
    // An unchanged list writes nothing.
    if (folders == m_outgoingFolders)
        return;
    if (std::string error; !OutgoingFolders::write(OutgoingFolders::file(), folders, &error)) {
        // Kept as they were: a later start still looks in every earlier folder.
        Log::line(LogPriority::Warning) << "Cannot write the record of Outgoing folders "
                                        << logQuoted(OutgoingFolders::file()) << ". " << error;
        for (const fs::path& folder : m_outgoingFolders)
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
    }
    m_outgoingFolders = std::move(folders);
}

std::vector<fs::path> CVZuziSvc::outgoingFoldersShown(const Settings& latest) const
{
    // Built from the latest settings rather than those of the run, so a saved Outgoing folder is
    // counted at once; the folder the run uses stays counted as an earlier one while it is in the
    // record.
    std::vector<fs::path> folders{latest.outgoingDir()};
    std::lock_guard lock(m_outgoingMutex);
    for (const fs::path& folder : m_outgoingFolders)
        if (folder != latest.outgoingDir())
            folders.push_back(folder);
    return folders;
}

void CVZuziSvc::endRun()
{
    // Set first, so figures show the run as stopped while the workers drain.
    m_paused = true;
    // Both are read before the log line: its lock must not be held while taking another.
    const unsigned queued = activeUploadCount();
    const char* reason = svcStateName(state());
    Log::line(LogPriority::Notice) << "Ending run, waiting workers to exit (>= " << queued
                                   << " queued/active uploads). Reason: " << reason;
    m_pool.reset(); // runs what is queued (each item sees the run is over), then joins
    m_monitor.reset();
    // Flushed only after the pool has joined and the monitor is gone.
    UploadedMark::flush();
}

void CVZuziSvc::runPaused()
{
    Log::line(LogPriority::Notice) << "Svc paused. Listenning for UI requests only";
    bool timedOut = false;
    {
        std::unique_lock lock(m_stateMutex);
        // The deadline is fixed once, so spurious wakeups do not lengthen the pause.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_pauseSecs.load());
        while (m_state == SvcState::Pausing && !timedOut)
            timedOut = m_stateCond.wait_until(lock, until) == std::cv_status::timeout && m_state == SvcState::Pausing;
    }
    // Example: a server pause of 60 seconds asks to resume after 60 seconds, unless another
    // request changed the state first.
    if (timedOut)
        changeState(SvcState::Resuming);
}

void CVZuziSvc::cleanFolders()
{
    const Settings& s = m_config.settings();
    Ipc::DiscardedItems discarded;
    // Outgoing is cleaned before Incoming, and each folder fills its own part of the result.
    const std::tuple<fs::path, const char*, Ipc::ServiceTotals::Waiting*> folders[] = {
        {s.outgoingDir(), "Failed to clean all items in the outgoing folder. ", &discarded.outgoing},
        {s.incomingDir(), "Failed to clean all items in the incoming folder. ", &discarded.incoming}};
    for (const auto& [folder, failure, items] : folders) {
        // The items are named before they go; those still there after a failure are not counted.
        std::set<std::string> listed;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (std::string name = it->path().filename().string(); !name.starts_with('.'))
                listed.insert(std::move(name));
        FileMoves::removeEntriesInside(folder, ec);
        items->count = 0;
        for (const std::string& name : listed) {
            std::error_code lost;
            // Only a name that is surely gone is counted; one still present, or whose status
            // cannot be read, is skipped.
            if (fs::symlink_status(folder / name, lost).type() != fs::file_type::not_found)
                continue;
            ++items->count;
            Log::line(LogPriority::Notice)
                << "Discarded " << logQuoted(fs::path(name)) << " from " << logQuoted(folder);
            // JSON carries UTF-8 only: a name in another encoding is shown escaped.
            if (items->names.size() < Ipc::DiscardedItems::MAX_NAMES)
                items->names.push_back(isUtf8(name) ? name : escapeControls(name));
        }
        if (ec)
            Log::line(LogPriority::Error) << failure << ec.message();
        Log::line(LogPriority::Notice) << "Cleaned " << items->count << " item(s) from " << logQuoted(folder);
    }
    {
        // Published under the state lock before the notify, so a woken waiter sees both the new
        // count and its items.
        std::lock_guard lock(m_stateMutex);
        m_lastDiscarded = std::move(discarded);
        ++m_cleanings;
    }
    m_cleanedCond.notify_all();
}

SvcControlI::PauseOrder CVZuziSvc::orderPause(bool discard, const std::string& by)
{
    Ipc::PauseReason why = ordered(Ipc::PauseReason::Kind::Administrator);
    why.since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    why.by = by;
    bool stored = false;
    // Discarding asks for Cleaning, otherwise Pausing, both without end; the pause is written to
    // the stored record through stored.
    if (!requestState(discard ? SvcState::Cleaning : SvcState::Pausing, UNLIMITED_PAUSE_SECS, std::move(why), &stored))
        return PauseOrder::Refused;
    // Kept means a restart keeps the pause; NotStored means the pause holds until a restart only.
    return stored ? PauseOrder::Kept : PauseOrder::NotStored;
}

std::uint64_t CVZuziSvc::cleaningsDone() const
{
    std::lock_guard lock(m_stateMutex);
    return m_cleanings;
}

std::optional<Ipc::DiscardedItems> CVZuziSvc::waitForCleaning(std::uint64_t cleaningsDone,
                                                              std::chrono::milliseconds within) const
{
    std::unique_lock lock(m_stateMutex);
    // The caller passes cleaningsDone() read before ordering; the wait ends when a newer cleaning
    // is published or the service shuts down.
    const bool over = m_cleanedCond.wait_for(
        lock, within, [&] { return m_cleanings > cleaningsDone || m_state == SvcState::ShuttingDown; });
    // A timeout, or a shutdown without a new cleaning, gives nullopt.
    if (!over || m_cleanings == cleaningsDone)
        return std::nullopt;
    return m_lastDiscarded;
}

bool CVZuziSvc::changeState(SvcState requested)
{
    // An administrator's request without end time or stored record.
    return requestState(requested, UNLIMITED_PAUSE_SECS, ordered(Ipc::PauseReason::Kind::Administrator));
}

bool CVZuziSvc::requestState(SvcState requested, std::uint32_t pauseSecs, Ipc::PauseReason why, bool* stored)
{
    std::lock_guard lock(m_stateMutex);
    const SvcState current = m_state;
    // Only the six values 0 to 5 are accepted. A state must come later in enum order than the
    // current one, and Resuming is allowed only from Pausing.
    const bool valid = static_cast<std::int32_t>(requested) >= 0 && static_cast<std::int32_t>(requested) < 6;
    if (valid && current < requested && (requested != SvcState::Resuming || current == SvcState::Pausing)) {
        Log::line(LogPriority::Notice) << "Svc changing state from " << svcStateName(current) << " to "
                                       << svcStateName(requested);
        m_state = requested;
        // Only a resume from an administrator's pause removes the record; serverPaused passes no
        // stored flag, so its pauses are never written.
        if (requested == SvcState::Resuming && m_pauseReason.kind == Ipc::PauseReason::Kind::Administrator) {
            // Resumed for good: a restart runs. Where the record stays, the next start says so.
            std::string error;
            if (!StoredPause::remove(StoredPause::file(), &error))
                Log::line(LogPriority::Error) << "Cannot remove the stored pause " << logQuoted(StoredPause::file())
                                              << ": " << error << "; a restart pauses the service again";
        }
        // The record is written only when the caller asks, as orderPause does.
        if (stored && (requested == SvcState::Pausing || requested == SvcState::Cleaning)) {
            std::string error;
            *stored = StoredPause::write(StoredPause::file(), {why.since, why.by}, &error);
            if (!*stored)
                Log::line(LogPriority::Error) << "Cannot store the pause in " << logQuoted(StoredPause::file()) << ": "
                                              << error << "; a restart ends it";
        }
        // A pause keeps its length and reason for runPaused and pauseReason; any other move clears
        // the reason.
        if (requested == SvcState::Pausing || requested == SvcState::Cleaning) {
            m_pauseSecs = pauseSecs;
            m_pauseReason = std::move(why);
        } else {
            m_pauseReason = {}; // the service is on its way to a run
        }
        // Every accepted change calls stopRunning, and the run's loop ends through running();
        // figures change as well.
        m_config.stopRunning();
        m_items.metrics().changed();
        // Wakes the paused wait so it sees the new state at once.
        if (current == SvcState::Pausing)
            m_stateCond.notify_one();
        if (requested == SvcState::ShuttingDown)
            m_cleanedCond.notify_all(); // a discarding waited for will not come
        return true;
    }
    // A reconfiguration asked for while paused is ignored quietly rather than logged as invalid.
    if (m_paused && requested == SvcState::Reconfigurating) {
        Log::line(LogPriority::Notice) << "Svc state change ignored from " << svcStateName(current) << " to "
                                       << svcStateName(requested);
        return false;
    }
    Log::line(LogPriority::Notice) << "Invlaid svc state change requested. Current: " << svcStateName(current)
                                   << ", requested: " << svcStateName(requested);
    return false;
}

CVZuziSvc::Save CVZuziSvc::saveSettings(const SettingsEdit& edit, Deletion deletion, std::string* deleting)
{
    // Only a saved change goes on to takeUpLatestSettings; the other outcomes are returned as they
    // are.
    switch (m_config.change(edit, deletion, deleting)) {
    case Config::Change::Declined:
        return Save::Declined;
    case Config::Change::Refused:
        return Save::Refused;
    case Config::Change::NotSaved:
        return Save::NotSaved;
    case Config::Change::Saved:
        break;
    }
    return takeUpLatestSettings();
}

void CVZuziSvc::reloadSvc()
{
    // Settings are taken up only when reloadFile returns true; the figures still show the reload's
    // outcome.
    if (m_config.reloadFile())
        takeUpLatestSettings();
    m_items.metrics().changed(); // the reload's outcome
}

CVZuziSvc::Save CVZuziSvc::takeUpLatestSettings()
{
    std::lock_guard lock(m_stateMutex);
    const SvcState current = m_state;
    const bool ordered = m_pauseReason.kind == Ipc::PauseReason::Kind::Administrator ||
                         m_pauseReason.kind == Ipc::PauseReason::Kind::Server;
    // Held: an administrator's or the server's pause, or a cleaning, keeps new settings for after
    // it; a pause for a cause in the settings does not.
    const bool held = (current == SvcState::Pausing && ordered) || current == SvcState::Cleaning;
    // While Running, when runLacksOnlyTheLatestBandwidth holds, the answer is InForce without
    // re-initialisation, since BandwidthLimiter reads the latest settings.
    if (current == SvcState::Running && m_config.runLacksOnlyTheLatestBandwidth()) {
        // Read before the line is begun: a line holds the log's lock, which a save holding the
        // configuration's lock waits for when it logs.
        const auto limit = m_config.latest()->bandwidthLimit();
        Log::line(LogPriority::Notice) << "Upload bandwidth limit now " << logQuoted(limit);
        return Save::InForce;
    }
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
        // Clears a cannot-run reason, so the re-initialisation reports afresh.
        m_pauseReason = {};
        m_config.stopRunning();
        if (current == SvcState::Pausing)
            m_stateCond.notify_one();
    }
    return Save::Applying;
}

bool CVZuziSvc::saveSettingsChange(const SettingsEdit& edit, std::string& refusal)
{
    // Deletions are refused; true only for Saved, and the settings are not taken up here.
    return m_config.change(edit, Deletion::Refused, &refusal) == Config::Change::Saved;
}

bool CVZuziSvc::mustSchedule(const fs::path& path) const
{
    if (m_config.settings().isIgnoredExtension(path)) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Ignoring file change notification for " << logQuoted(path) << " because extension is ignorable";
        return false;
    }
    if (m_items.pendingAt(path)) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Ignoring file change notification for " << logQuoted(path) << " because it is already scheduled";
        return false;
    }
    return true;
}

void CVZuziSvc::scheduleItem(const fs::path& path, ItemFoundIn where)
{
    // The pool must exist, so this runs only during a run, after prepareForRunning; the item is
    // added to m_items before it starts.
    auto item = std::make_shared<UploadThreadFunc>(*this, m_items, m_expiredBackups, m_pool->ioService(), path, where);
    m_items.add(item);
    item->start();
}

void CVZuziSvc::addStateFigures(ServiceFigures& f) const
{
    // Each kind's flag is true only while paused for that kind, and all are false while running.
    f.running = !m_paused;
    const Ipc::PauseReason why = pauseReason();
    for (const Ipc::PauseReason::Kind kind : PAUSE_KINDS)
        f.pausedFor[Ipc::PauseReason::label(kind)] = m_paused && why.kind == kind;
    const std::shared_ptr<const Settings> latest = m_config.latest();
    if (latest) {
        // Counts come from the latest settings' folders, so a saved change of folder shows at
        // once.
        f.incomingItems = static_cast<std::uint64_t>(itemsIn({latest->incomingDir()}).count);
        f.outgoingItems = static_cast<std::uint64_t>(itemsIn(outgoingFoldersShown(*latest)).count);
    }
    if (const std::optional<FileReading> read = m_config.lastReading())
        f.lastReading = ServiceFigures::Reading{read->outcome != FileReading::Outcome::Refused, read->at};
}

Ipc::ServiceTotals CVZuziSvc::totals() const
{
    Ipc::ServiceTotals t = m_items.totals();
    if (const std::shared_ptr<const Settings> latest = m_config.latest()) {
        t.incoming = itemsIn({latest->incomingDir()});
        t.outgoing = itemsIn(outgoingFoldersShown(*latest));
    }
    if (const std::optional<FileReading> read = m_config.lastReading();
        read && read->when == FileReading::When::Reload) {
        Ipc::ServiceTotals::Reload& reload = t.lastReload.emplace();
        reload.at = read->at;
        reload.file = read->file.string();
        // Any outcome other than Applied or Unchanged is shown as refused.
        reload.result = read->outcome == FileReading::Outcome::Applied     ? "applied"
                        : read->outcome == FileReading::Outcome::Unchanged ? "unchanged"
                                                                           : "refused";
        // At most MAX_RELOAD_FINDINGS findings are shown, the first ones in order.
        const std::size_t shown = std::min(read->findings.size(), Ipc::ServiceTotals::MAX_RELOAD_FINDINGS);
        reload.findings.assign(read->findings.begin(), read->findings.begin() + static_cast<std::ptrdiff_t>(shown));
    }
    return t;
}

std::unique_ptr<UploadSessionI> CVZuziSvc::makeSession(ItemOnDisk& onDisk, ItemHandle item, UploadProgress progress)
{
    return m_makeSession(onDisk, *this, m_items, item, std::move(progress));
}

// Transfers go on through a reconfiguration, so a settings change does not cut uploads short; any
// other stop ends them.
bool CVZuziSvc::transfersMayContinue() const { return m_config.running() || state() == SvcState::Reconfigurating; }

Subscription CVZuziSvc::subscribeRunningChange(std::function<void()> listener)
{
    return m_config.subscribe(std::move(listener));
}

// The Save outcome is not used; the state change is the whole effect.
void CVZuziSvc::serverReconfigured() { takeUpLatestSettings(); }

void CVZuziSvc::serverPaused(std::uint32_t secs)
{
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Example: secs 300 at now T gives until T+300; secs at or above UNLIMITED_PAUSE_SECS gives 0,
    // no end time. The length itself goes to runPaused as pauseSecs.
    const std::int64_t until = secs >= UNLIMITED_PAUSE_SECS ? 0 : now + secs;
    requestState(SvcState::Pausing, secs, ordered(Ipc::PauseReason::Kind::Server, until));
}
