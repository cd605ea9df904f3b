// The listener's stubs: opened, replaced when the way of listening changes, closed.
#include "service/ipc_listener/IpcListener.h"

#include "common/commands/CmdFactory.h"
#include "common/commands/Commands.h"
#include "common/commands/TestCfg.h"
#include "foundation/log/Log.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "foundation/threadpool/ThreadPool.h"

#include <algorithm>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// The commands that change the service.
bool changesService(std::uint8_t tag)
{
    return tag == Ipc::SaveCfg::TAG || tag == Ipc::Pause::TAG || tag == Ipc::Resume::TAG || tag == Ipc::TestCfg::TAG ||
           tag == Ipc::Retry::TAG;
}

} // namespace

std::shared_ptr<ClientListenerI> IpcListener::make(SvcControlI& svc) { return std::make_shared<IpcListener>(svc); }

IpcListener::IpcListener(SvcControlI& svc)
    : m_svc(svc), m_work(std::make_shared<ThreadPool>(WORK_THREADS)), m_resumes(std::make_shared<ThreadPool>(1))
{
    adminGroupId(); // looked up now, never on a thread that answers clients
}

IpcListener::~IpcListener() { shutdown(); }

void IpcListener::shutdown()
{
    m_stopping = true;
    {
        std::lock_guard lock(m_stopMutex);
        m_stopCond.notify_all();
    }
    std::vector<std::shared_ptr<Ipc::SvcStub>> stubs;
    std::shared_ptr<ThreadPool> work;
    std::shared_ptr<ThreadPool> resumes;
    {
        std::lock_guard lock(m_stubMutex);
        stubs = std::exchange(m_retired, {});
        stubs.push_back(std::move(m_stub));
        work = std::move(m_work);
        resumes = std::move(m_resumes);
    }
    // The stubs first: once their threads are done no handler starts and no test step is queued.
    for (std::shared_ptr<Ipc::SvcStub>& stub : stubs)
        closeStub(stub);
    for (const std::shared_ptr<ThreadPool>& pool : {work, resumes}) {
        if (pool) {
            pool->releaseWork();
            pool->join();
        }
    }
}

void IpcListener::closeStub(std::shared_ptr<Ipc::SvcStub>& stub)
{
    // Explicitly: a handler still running on the listener's threads may hold the stub a while.
    if (stub) {
        stub->signalStop();
        stub->waitToFinish();
    }
    stub.reset();
}

void IpcListener::retire(std::shared_ptr<Ipc::SvcStub> stub)
{
    stub->signalStop(Ipc::SvcStub::Stop::AfterAnswers);
    std::vector<std::shared_ptr<Ipc::SvcStub>> done;
    {
        std::lock_guard lock(m_stubMutex);
        const auto finished =
            std::stable_partition(m_retired.begin(), m_retired.end(), [](const auto& s) { return !s->finished(); });
        std::move(finished, m_retired.end(), std::back_inserter(done));
        m_retired.erase(finished, m_retired.end());
        m_retired.push_back(std::move(stub));
    }
    for (std::shared_ptr<Ipc::SvcStub>& s : done)
        closeStub(s);
}

bool IpcListener::stopping() const { return m_stopping || m_svc.state() == SvcState::ShuttingDown; }

IpcListener::Listening IpcListener::listeningOf(const Settings& s)
{
    return {{.port = s.ipcPort(),
             .ipv4Only = s.ipcForceIP4(),
             .allInterfaces = s.ipcListenAll(),
             .localSocket = ProductPaths::ipcSocketPath(),
             .privileged = [](const Ipc::Peer& peer) { return roleOf(peer) == PeerRole::LocalAdmin; },
             .refusal = {}}}; // set for each stub it opens
}

// Names the port, the key that sets it and the way out: the port is most often another
// program's, or a second service's on the same machine.
std::string IpcListener::listenFailure(std::uint16_t port, const std::string& error)
{
    return "Failed to listen for clients on port " + std::to_string(port) + " (\"IpcPort\" in " +
           logQuoted(ProductPaths::defCfgPath()) + "). Error: " + error +
           ". Stop the program that holds the port, or choose another \"IpcPort\" and give it to the clients.";
}

std::shared_ptr<Ipc::SvcStub> IpcListener::openStub(const Listening& l, std::uint32_t maxIdleSecs)
{
    const std::weak_ptr<IpcListener> weak = weak_from_this();
    Ipc::DropFolder dropFolder = [weak]() -> fs::path {
        const std::shared_ptr<IpcListener> self = weak.lock();
        if (!self)
            return {};
        fs::path incoming = self->saved()->incomingDir();
        // A newly saved Incoming is made by the next run; a drop meanwhile must still find its folder.
        try {
            FileMoves::chkCreateDirPerms(incoming);
        } catch (const std::exception& e) {
            Log::line(LogPriority::Error)
                << "Ipc can not prepare the folder for dropped items " << logQuoted(incoming) << ". " << e.what();
        }
        return incoming;
    };
    Ipc::SvcStub::Listen listen = l.listen;
    // Decided from the tag: the body of a request its peer may not make is never read.
    listen.refusal = [weak](const Ipc::Peer& peer, std::uint8_t tag) -> std::optional<std::string> {
        const std::shared_ptr<IpcListener> self = weak.lock();
        if (!self || !changesService(tag))
            return std::nullopt;
        return self->changeRefusal(peer);
    };
    return std::make_shared<Ipc::SvcStub>(
        listen, Ipc::zuziCmdFactory(shared_from_this(), std::move(dropFolder), listen.privileged), maxIdleSecs);
}

std::shared_ptr<Ipc::SvcStub> IpcListener::stub() const
{
    std::lock_guard lock(m_stubMutex);
    return m_stub;
}

std::shared_ptr<ThreadPool> IpcListener::work() const
{
    std::lock_guard lock(m_stubMutex);
    return m_work;
}

std::shared_ptr<ThreadPool> IpcListener::resumes() const
{
    std::lock_guard lock(m_stubMutex);
    return m_resumes;
}

void IpcListener::refresh(const Settings& settings)
{
    const Listening wanted = listeningOf(settings);
    std::shared_ptr<Ipc::SvcStub> current = stub();
    if (!m_everOpened) {
        // The first listener: the service cannot be reached without it, so a failure is the
        // initialisation's.
        std::shared_ptr<Ipc::SvcStub> opened;
        try {
            opened = openStub(wanted, settings.maxConnIdleTime());
        } catch (const std::exception& e) {
            throw std::runtime_error(listenFailure(wanted.listen.port, e.what()));
        }
        std::lock_guard lock(m_stubMutex);
        m_stub = std::move(opened);
        m_listening = wanted;
        m_everOpened = true;
        return;
    }
    // Later failures never stop the service: it keeps uploading and tries again at the next
    // re-initialisation.
    if (current && wanted == m_listening) {
        current->setMaxIdleTime(settings.maxConnIdleTime());
        return;
    }
    current.reset();
    replaceStub(wanted, settings.maxConnIdleTime());
}

void IpcListener::replaceStub(const Listening& wanted, std::uint32_t maxIdleSecs)
{
    std::shared_ptr<Ipc::SvcStub> replacement;
    std::string error;
    const auto tryOpen = [&](const Listening& l) {
        try {
            replacement = openStub(l, maxIdleSecs);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return replacement != nullptr;
    };
    std::shared_ptr<Ipc::SvcStub> old;
    // A new port opens beside the old one, which stays when it cannot and else sends the answers
    // in flight on its connections; the same port must be closed first, and is opened again as it
    // was when the new way of listening fails.
    if (wanted.listen.port != m_listening.listen.port) {
        if (tryOpen(wanted)) {
            {
                std::lock_guard lock(m_stubMutex);
                old = std::exchange(m_stub, replacement);
                m_listening = wanted;
            }
            if (old)
                retire(std::move(old));
        }
    } else {
        {
            std::lock_guard lock(m_stubMutex);
            old = std::move(m_stub);
        }
        closeStub(old); // the port is free once this returns
        const bool opened = tryOpen(wanted);
        if (opened || tryOpen(m_listening)) {
            std::lock_guard lock(m_stubMutex);
            m_stub = replacement;
            if (opened)
                m_listening = wanted;
        }
    }
    closeStub(old); // outside the lock: waits for the old stub's handlers
    const bool listening = stub() != nullptr;
    if (listening && m_listening == wanted)
        return;
    const std::string text =
        listenFailure(wanted.listen.port, error) + " " +
        (listening ? "Clients reach the service on port " + std::to_string(m_listening.listen.port) + " as before"
                   : std::string("Clients can not reach the service"));
    Log::line(LogPriority::Error) << text;
    m_svc.notify(text + ". Contact customer service for help");
}
