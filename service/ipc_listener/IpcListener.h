#pragma once

#include "common/commands/CmdProcessorZuziI.h"
#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "foundation/ipc/SvcStub.h"
#include "service/core/ClientListener.h"
#include "service/core/SvcControl.h"
#include "service/ipc_listener/PeerAccess.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ThreadPool;

// The service's processor of client commands: owns the stub that listens for clients, makes the
// command for each tag and carries each request out against the running service. Who may do
// what follows from the peer (PeerAccess.h). Handlers that wait long (a relayed server call, a
// resume, the steps of a configuration test) run on threads of the listener's own, so the stub's
// threads keep answering pings and other clients meanwhile; resumes on one of their own.
class IpcListener final : public Ipc::CmdProcessorZuziI,
                          public ClientListenerI,
                          public std::enable_shared_from_this<IpcListener>,
                          NoCopyAssignMove {
public:
    // Threads for the handlers that wait long.
    static constexpr std::size_t WORK_THREADS = 3;

    static std::shared_ptr<ClientListenerI> make(SvcControlI& svc);
    explicit IpcListener(SvcControlI& svc);
    ~IpcListener() override;

    // Opens the stub the first time; replaces it when the port or the interfaces to listen on
    // change. A replacement that cannot be opened keeps the stub that runs (logged and mailed).
    void refresh(const Settings& settings) override;
    void shutdown() override;

    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override;
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text) override;
    void process(Ipc::GetUploads& cmd) override;
    void process(Ipc::FileDrop& cmd) override;
    void process(Ipc::TestCfg& cmd) override;
    void process(Ipc::ServerRequest& cmd) override;
    void process(Ipc::Resume& cmd) override;
    void process(Ipc::Pause& cmd) override;
    void process(Ipc::SaveCfg& cmd) override;
    void process(Ipc::GetCfg& cmd) override;
    void process(Ipc::IsRunning& cmd) override;
    void process(Ipc::Retry& cmd) override;
    using Ipc::CmdProcessorZuziI::process;

private:
    struct Listening {
        Ipc::SvcStub::Listen listen;
        bool operator==(const Listening& o) const
        {
            return listen.port == o.listen.port && listen.ipv4Only == o.listen.ipv4Only &&
                   listen.allInterfaces == o.listen.allInterfaces;
        }
    };

    static Listening listeningOf(const Settings& s);
    static std::string listenFailure(std::uint16_t port, const std::string& error);
    std::shared_ptr<Ipc::SvcStub> openStub(const Listening& l, std::uint32_t maxIdleSecs);
    void replaceStub(const Listening& wanted, std::uint32_t maxIdleSecs);
    // Closes its port and connections and waits for its threads; call on no thread of the stub.
    static void closeStub(std::shared_ptr<Ipc::SvcStub>& stub);
    // Closes the port of a replaced stub, whose connections still send the answers in flight;
    // closes the earlier replaced stubs that are done.
    void retire(std::shared_ptr<Ipc::SvcStub> stub);
    std::shared_ptr<Ipc::SvcStub> stub() const;
    // Empty once shut down.
    std::shared_ptr<ThreadPool> work() const;
    std::shared_ptr<ThreadPool> resumes() const;
    // Carries the request out and sends the answer back through the stub that read it.
    void answer(const std::shared_ptr<Ipc::CmdI>& cmd);
    bool stopping() const;

    // The latest settings, from the service's owner of them: drops follow a saved Incoming
    // folder at once and a remote peer's rights follow the saved setting for remote configuration.
    std::shared_ptr<const Settings> saved() const { return m_svc.latestSettings(); }
    // Why the peer may not change the service, or nothing when it may.
    std::optional<std::string> changeRefusal(const Ipc::Peer& peer) const;
    // False (logged with the peer) when the peer may not change the service; *refusal says why.
    bool mayChange(const Ipc::CmdI& cmd, std::string& refusal) const;
    // True when the peer may start a relayed server call now: an administrator always, any other
    // peer while none of its calls runs (the call then holds the peer's one slot until answered).
    bool takeRelaySlot(const Ipc::CmdI& cmd);
    json::Object relay(const json::Object& body, const Inet::InetCfg& cfg);

    SvcControlI& m_svc;
    mutable std::mutex m_stubMutex; // guards the four below
    std::shared_ptr<ThreadPool> m_work;
    std::shared_ptr<ThreadPool> m_resumes; // a thread of their own: never behind relays or tests
    std::shared_ptr<Ipc::SvcStub> m_stub;
    std::vector<std::shared_ptr<Ipc::SvcStub>> m_retired; // replaced, finishing their answers
    Listening m_listening; // how the stub listens; what it was asked to when none could be opened
    bool m_everOpened = false;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCond;
    std::atomic<bool> m_stopping{false};
    std::mutex m_relayingMutex;
    std::set<std::string> m_relaying; // the peers (never administrators) with a relayed call running
};
