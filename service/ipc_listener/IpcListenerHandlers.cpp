// The listener's handling of each client command, refused or carried out.
#include "service/ipc_listener/IpcListener.h"

#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "common/settings/SettingsCheck.h"
#include "foundation/inet/Secrets.h"
#include "foundation/inet/ServerClient.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "foundation/threadpool/ThreadPool.h"
#include "service/config_check/ClientCalls.h"
#include "service/config_check/FolderProbe.h"
#include "service/config_check/FolderRules.h"
#include "service/config_check/TestsRunner.h"
#include "service/ipc_listener/DataRoute.h"
#include "service/ipc_listener/Secrets.h"

#include <boost/asio/post.hpp>

#include <chrono>

namespace {

// A client sends requests at its own pace: the lines its refused and invalid requests make the
// service write are logged as repeats.
LogRepeats& refusedRequestLines()
{
    static LogRepeats lines("Ipc refused requests");
    return lines;
}

LogRepeats& invalidRequestLines()
{
    static LogRepeats lines("Ipc invalid requests");
    return lines;
}

// Told apart by request and reason: a new reason is written while another one repeats.
KeyedLogRepeats& failedTransmissionLines()
{
    static KeyedLogRepeats lines("Ipc request transmission failures");
    return lines;
}

// "" for none, else "3 current uploads" + tail.
std::string currentUploadsMsg(unsigned n, const char* tail)
{
    if (n == 0)
        return {};
    return std::to_string(n) + " current upload" + (n > 1 ? "s" : "") + tail;
}

// What a save that changes the Outgoing folder does with the items waiting in the one it leaves,
// after what it says of the current uploads.
std::string withItemsMoved(std::string msg, const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (from == to)
        return msg;
    return msg + (msg.empty() ? "" : "; ") + "the items waiting in Outgoing " + logQuoted(from) + " are moved to " +
           logQuoted(to) + " and sent from there";
}

// How long a pause that discards the waiting items waits for them to go before it answers: well
// within the client's time-out for the answer.
constexpr std::chrono::seconds DISCARD_WAIT{10};
constexpr int RESUME_WAIT_STEPS = 50;
constexpr std::chrono::milliseconds RESUME_WAIT_STEP{101};

bool mayHaveSecrets(const Ipc::CmdI& cmd) { return roleOf(cmd.socket().peer()) == PeerRole::LocalAdmin; }

void logRefusal(const Ipc::CmdI& cmd, const std::string& refusal)
{
    refusedRequestLines().line(LogPriority::Warning)
        << "Ipc refused " << cmd.name() << " request from " << describePeer(cmd.socket().peer()) << ": " << refusal;
}

// A remote peer's settings that change where documents come from or go to; the keys named.
std::string routeRefusal(const std::vector<std::string>& keys)
{
    std::string refusal = "Permission denied: a remote client may not change where the service takes documents from "
                          "or sends them to:";
    for (const std::string& key : keys)
        refusal += (key == keys.front() ? " \"" : ", \"") + key + "\"";
    return refusal;
}

// Answers a request its peer may not make, refused from its tag before its body was read.
void answerUnread(Ipc::CmdI& cmd)
{
    const std::string& refusal = cmd.unreadRefusal();
    logRefusal(cmd, refusal);
    if (auto* save = dynamic_cast<Ipc::SaveCfg*>(&cmd))
        save->setResp(false, refusal);
    else if (auto* change = dynamic_cast<Ipc::Resume*>(&cmd)) // and Pause
        change->setResp(false, refusal);
    else if (auto* retry = dynamic_cast<Ipc::Retry*>(&cmd))
        retry->setResp(false, refusal);
    else if (auto* test = dynamic_cast<Ipc::TestCfg*>(&cmd))
        test->addRespLine(Ipc::TestCfg::TST_LINE_START_ERR + refusal);
}

void refuseRelay(Ipc::ServerRequest& cmd, const std::string& refusal)
{
    logRefusal(cmd, refusal);
    json::Object answer;
    answer.set(Inet::RequestI::ERR_FLD_NAME, refusal);
    cmd.setResp(answer);
}

} // namespace

void IpcListener::cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    if (!cmd->unreadRefusal().empty()) {
        answerUnread(*cmd);
        Ipc::SvcStub::answer(cmd);
        return;
    }
    // A resume (or a pause that discards) never waits behind relayed server calls or configuration
    // test steps.
    auto* const relay = dynamic_cast<Ipc::ServerRequest*>(cmd.get());
    if (relay && !takeRelaySlot(*relay)) {
        // Refused before it is queued: a peer's second call must not wait for a relay thread.
        refuseRelay(*relay, "Busy: a server request of yours is still running; one at a time, please");
        Ipc::SvcStub::answer(cmd);
        return;
    }
    // A pause that discards the waiting items waits for them to go, as a resume waits for the run.
    const auto* const pause = dynamic_cast<const Ipc::Pause*>(cmd.get());
    if (relay || cmd->isTagged(Ipc::Resume::TAG) || (pause && pause->delAllFiles())) {
        if (const std::shared_ptr<ThreadPool> pool = relay ? work() : resumes()) {
            boost::asio::post(pool->ioService(), [this, cmd] { answer(cmd); });
            return;
        }
    }
    answer(cmd);
}

void IpcListener::answer(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    try {
        cmd->accept(*this);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Ipc " << cmd->name() << " request failed. " << e.what();
    }
    Ipc::SvcStub::answer(cmd);
}

void IpcListener::cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text)
{
    failedTransmissionLines().line(LogPriority::Warning, cmd->name() + text)
        << "Ipc " << cmd->name() << " request transmission failure! " << text;
}

std::optional<std::string> IpcListener::changeRefusal(const Ipc::Peer& peer) const
{
    switch (roleOf(peer)) {
    case PeerRole::LocalAdmin:
        return std::nullopt;
    case PeerRole::Remote:
        if (saved()->allowRemote())
            return std::nullopt;
        return "Permission denied: the service does not allow remote clients to change it "
               "(\"AllowRemoteConfig\" is off)";
    case PeerRole::LocalUser:
        break;
    }
    return std::string("Permission denied: only root or members of the group \"") + adminGroupName() +
           "\" may change the service";
}

bool IpcListener::mayChange(const Ipc::CmdI& cmd, std::string& refusal) const
{
    std::optional<std::string> why = changeRefusal(cmd.socket().peer());
    if (!why)
        return true;
    refusal = std::move(*why);
    logRefusal(cmd, refusal);
    return false;
}

void IpcListener::process(Ipc::IsRunning& cmd)
{
    const bool running = !m_svc.paused();
    cmd.setResp(running, running ? Ipc::PauseReason{} : m_svc.pauseReason());
    cmd.setTotals(m_svc.totals());
}

void IpcListener::process(Ipc::GetCfg& cmd)
{
    const std::shared_ptr<const Settings> s = saved();
    cmd.setSetts(mayHaveSecrets(cmd) ? *s : withoutSecrets(*s));
}

void IpcListener::process(Ipc::SaveCfg& cmd)
{
    std::string refusal;
    if (!mayChange(cmd, refusal)) {
        cmd.setResp(false, refusal);
        return;
    }
    // Checked as the file is at start: a key the service does not know, or a value it would
    // replace with its default, is refused by name instead of saved and silently dropped.
    if (const std::vector<SettingsCheck::Problem> problems = SettingsCheck::checkKeys(cmd.settingsObject());
        !problems.empty()) {
        std::string refused = "Invalid settings:";
        for (const SettingsCheck::Problem& p : problems)
            refused += (&p == &problems.front() ? " " : "; ") + p.message;
        invalidRequestLines().line(LogPriority::Warning)
            << "Ignoring invalid " << cmd.name() << " request. " << refused;
        cmd.setResp(false, refused);
        return;
    }
    const std::unique_ptr<Settings> received = cmd.pSetts();
    if (!received->valid()) {
        invalidRequestLines().line(LogPriority::Warning) << "Ignoring invalid " << cmd.name() << " request";
        cmd.setResp(false, "Invalid settings");
        return;
    }
    const bool withSecrets = mayHaveSecrets(cmd);
    const bool remote = roleOf(cmd.socket().peer()) == PeerRole::Remote;
    std::string problem;
    std::string routeRefusal;
    const unsigned n = m_svc.activeUploadCount();
    // The secrets a peer was not sent come from the settings it replaces; what a remote peer may
    // not change is judged against them too.
    std::string deleting;
    std::filesystem::path outgoingLeft;
    std::filesystem::path outgoingTaken;
    const Deletion deletion = cmd.force() ? Deletion::Accepted : Deletion::Refused;
    const SvcControlI::Save saved = m_svc.saveSettings(
        [&](Settings& latest) {
            Settings s = withSecrets ? *received : withSavedSecrets(*received, latest);
            if (remote) {
                if (const std::vector<std::string> keys = changedDataRouteKeys(s, latest); !keys.empty()) {
                    routeRefusal = ::routeRefusal(keys);
                    return false;
                }
            }
            problem = folderLayoutProblem(s);
            if (!problem.empty())
                return false;
            outgoingLeft = latest.outgoingDir();
            outgoingTaken = s.outgoingDir();
            latest = std::move(s);
            return true;
        },
        deletion, &deleting);
    if (!routeRefusal.empty()) {
        logRefusal(cmd, routeRefusal);
        cmd.setResp(false, routeRefusal);
        return;
    }
    switch (saved) {
    case SvcControlI::Save::Declined:
        invalidRequestLines().line(LogPriority::Warning)
            << "Ignoring invalid " << cmd.name() << " request. " << problem;
        cmd.setResp(false, "Invalid settings. " + problem);
        return;
    case SvcControlI::Save::Refused:
        invalidRequestLines().line(LogPriority::Warning) << "Refusing " << cmd.name() << " request: " << deleting;
        cmd.setResp(false, "Nothing saved: " + deleting + ". Save it with force to delete them", deleting);
        return;
    case SvcControlI::Save::NotSaved:
        cmd.setResp(false, "Failed to save settings to permanent media");
        return;
    case SvcControlI::Save::AfterPause:
        cmd.setResp(true,
                    withItemsMoved("The service is paused: the new settings take effect when it resumes", outgoingLeft,
                                   outgoingTaken),
                    deleting);
        break;
    case SvcControlI::Save::Applying:
        cmd.setResp(true,
                    withItemsMoved(currentUploadsMsg(n, " likely to be restarted with the new settings"), outgoingLeft,
                                   outgoingTaken),
                    deleting);
        break;
    case SvcControlI::Save::InForce:
        cmd.setResp(true, currentUploadsMsg(n, " going on under the new bandwidth limit"), deleting);
        break;
    }
    if (!deleting.empty())
        Log::line(LogPriority::Warning) << cmd.name() << " saved with force: " << deleting;
}

void IpcListener::process(Ipc::Pause& cmd)
{
    std::string refusal;
    if (!mayChange(cmd, refusal)) {
        cmd.setResp(false, refusal);
        return;
    }
    const std::uint64_t cleanings = m_svc.cleaningsDone();
    const SvcControlI::PauseOrder order = m_svc.orderPause(cmd.delAllFiles(), describePeer(cmd.socket().peer()));
    if (order == SvcControlI::PauseOrder::Refused) {
        // A second pause asks for what holds already: granted, and said. A pause of another
        // kind (the server's, which ends by itself) is not taken for an administrator's.
        const Ipc::PauseReason why = m_svc.pauseReason();
        if (!cmd.delAllFiles() && m_svc.paused() && m_svc.state() == SvcState::Pausing &&
            why.kind == Ipc::PauseReason::Kind::Administrator) {
            cmd.setResp(true, "It was paused already.");
            return;
        }
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        cmd.setResp(false, m_svc.paused() ? "The service is paused already " + why.describe(now) +
                                                "; it takes no other pause meanwhile"
                                          : std::string("Current service state does not permit pause requests"));
        return;
    }
    std::string msg = currentUploadsMsg(m_svc.activeUploadCount(), " likely to be discontinued");
    if (order == SvcControlI::PauseOrder::NotStored)
        msg += std::string(msg.empty() ? "" : ". ") +
               "The pause could not be stored (the log says why): a restart ends it.";
    cmd.setResp(true, msg);
    if (!cmd.delAllFiles())
        return;
    if (std::optional<Ipc::DiscardedItems> discarded = m_svc.waitForCleaning(cleanings, DISCARD_WAIT))
        cmd.setDiscarded(std::move(*discarded));
    else
        cmd.setResp(true, "The waiting items are still being discarded; the log names each one.");
}

void IpcListener::process(Ipc::Resume& cmd)
{
    std::string refusal;
    if (!mayChange(cmd, refusal)) {
        cmd.setResp(false, refusal);
        return;
    }
    if (!m_svc.changeState(SvcState::Resuming)) {
        if (!m_svc.paused() && m_svc.state() == SvcState::Running)
            cmd.setResp(true, "It was running already.");
        else
            cmd.setResp(false, "Current service state does not permit resume requests");
        return;
    }
    for (int step = 0; step < RESUME_WAIT_STEPS && m_svc.paused() && m_svc.state() == SvcState::Resuming; ++step) {
        std::unique_lock lock(m_stopMutex);
        if (m_stopCond.wait_for(lock, RESUME_WAIT_STEP, [this] { return m_stopping.load(); }))
            break;
    }
    if (m_svc.paused())
        cmd.setResp(false, "Service could not resume. Please contact customer service for troubleshooting.");
    else
        cmd.setResp(true, {});
}

void IpcListener::process(Ipc::Retry& cmd)
{
    std::string refusal;
    if (!mayChange(cmd, refusal)) {
        cmd.setResp(false, refusal);
        return;
    }
    const std::string peer = describePeer(cmd.socket().peer());
    if (m_svc.paused()) {
        // No item is scheduled while the service is paused; a retry never ends a pause.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string why = m_svc.state() == SvcState::Pausing
                                    ? "The service is paused " + m_svc.pauseReason().describe(now) +
                                          ": nothing is retried while it is paused, and a retry does not end a pause"
                                    : std::string("The service is between two runs (") + svcStateName(m_svc.state()) +
                                          "): nothing waits to be retried now";
        Log::line(LogPriority::Notice) << "Retry asked by " << peer << " not done. " << why;
        cmd.setResp(false, why);
        return;
    }
    const std::vector<std::string>& asked = cmd.itemNames();
    Ipc::Retry::Report report = m_svc.retryNow(asked);
    std::string notRetried;
    for (const Ipc::Retry::Skipped& item : report.notRetriedItems)
        notRetried +=
            (notRetried.empty() ? "" : ", ") + logQuoted(item.name) + " (" + Ipc::Retry::reasonKey(item.why) + ")";
    Log::line(LogPriority::Notice) << "Retry asked by " << peer << ": " << report.retried
                                   << (report.retried == 1 ? " item" : " items") << " retried now"
                                   << (notRetried.empty() ? std::string() : "; not retried: " + notRetried);
    // Every item named is retried, or the answer says the order was not carried out in full.
    if (!asked.empty() && report.notRetried > 0)
        cmd.setResp(false, std::to_string(report.notRetried) + " of the " +
                               std::to_string(report.retried + report.notRetried) + " items named " +
                               (report.notRetried == 1 ? "was" : "were") + " not retried");
    else
        cmd.setResp(true, {});
    cmd.setReport(std::move(report));
}

bool IpcListener::takeRelaySlot(const Ipc::CmdI& cmd)
{
    if (roleOf(cmd.socket().peer()) == PeerRole::LocalAdmin)
        return true;
    std::lock_guard lock(m_relayingMutex);
    return m_relaying.insert(cmd.socket().peer().who()).second;
}

void IpcListener::process(Ipc::ServerRequest& cmd)
{
    // Every peer but an administrator has one relayed call at a time (taken in cmdReady): a slow
    // server cannot be used to take up the threads the others' calls need.
    const bool isAdmin = roleOf(cmd.socket().peer()) == PeerRole::LocalAdmin;
    struct RelaySlot {
        IpcListener& listener;
        std::string holder;
        ~RelaySlot()
        {
            if (holder.empty())
                return;
            std::lock_guard lock(listener.m_relayingMutex);
            listener.m_relaying.erase(holder);
        }
    } const slot{*this, isAdmin ? std::string() : cmd.socket().peer().who()};
    std::unique_ptr<Inet::InetCfg> carried = cmd.pInetCfg();
    if (!isAdmin) {
        if (cmd.callName() != Inet::UploadServer::RECENT_UPLOADS) {
            refuseRelay(cmd, "Permission denied: only root or members of the group \"" + std::string(adminGroupName()) +
                                 "\" may relay the server call \"" + cmd.callName() + "\"");
            return;
        }
        carried.reset(); // such a peer's calls go only where the service's own go
    }
    const json::Object params = cmd.jParams();
    json::Object body =
        Inet::UploadServer::rpcCall(cmd.callName(), params, Inet::UploadServer::Caller::RelayedForClient);
    if (params.size() == 0)
        body.erase("params");
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Server request: " << Inet::maskSecrets(body.toText());
    const std::shared_ptr<const Settings> s = saved();
    cmd.setResp(relay(body, carried ? *carried : s->inetCfg()));
}

json::Object IpcListener::relay(const json::Object& body, const Inet::InetCfg& cfg)
{
    Inet::ServerClient server([this, &cfg](Inet::RequestI& request) {
        initInetForClientCall(cfg);
        request.abortWhen([this] { return stopping(); });
    });
    json::Object reply = server.postToEitherSite(body, cfg);
    if (reply.size() == 0)
        reply.set(Inet::RequestI::ERR_FLD_NAME, "Server request failed for all configured sites");
    return reply;
}

void IpcListener::process(Ipc::GetUploads& cmd)
{
    json::Object uploads;
    m_svc.reportUploads(uploads);
    cmd.setResp(uploads);
}

void IpcListener::process(Ipc::FileDrop& cmd) { cmd.setResp(); }

void IpcListener::process(Ipc::TestCfg& cmd)
{
    std::string refusal;
    if (!mayChange(cmd, refusal)) {
        cmd.addRespLine(Ipc::TestCfg::TST_LINE_START_ERR + refusal);
        return;
    }
    std::unique_ptr<Settings> s = cmd.pSetts();
    if (s->valid() && !mayHaveSecrets(cmd))
        *s = withSavedSecrets(*s, *saved());
    // A test reaches the same folders, sites and mail server a save would: a remote peer may test
    // only what it may save.
    if (s->valid() && roleOf(cmd.socket().peer()) == PeerRole::Remote) {
        if (const std::vector<std::string> keys = changedDataRouteKeys(*s, *saved()); !keys.empty()) {
            refusal = routeRefusal(keys);
            logRefusal(cmd, refusal);
            cmd.addRespLine(Ipc::TestCfg::TST_LINE_START_ERR + refusal);
            return;
        }
    }
    // The tested folders may never be saved: the missing ones are made, the others left as they are.
    TestsRunner::FolderPreparation prepare = [](const Settings& tested, bool make, std::string* error) {
        if (std::string problem = folderLayoutProblem(tested); !problem.empty()) {
            *error = std::move(problem);
            return false;
        }
        return prepareTestedFolders(tested, make, error);
    };
    Ipc::TestCfg::StepExecutor executor = [weak = std::weak_ptr<ThreadPool>(work())](std::function<void()> job) {
        if (const std::shared_ptr<ThreadPool> work = weak.lock())
            boost::asio::post(work->ioService(), std::move(job));
    };
    cmd.setTestRunner(
        std::make_unique<TestsRunner>(cmd, std::move(s), std::move(prepare), [this] { return stopping(); }),
        std::move(executor));
}
