#pragma once

#include "common/commands/CmdProcessorZuziI.h"
#include "foundation/ipc/SvcProxy.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class ClientConfig;

namespace Ipc {
class FileDrop;
class TestCfg;
} // namespace Ipc

// Runs commands against the service for programs without an event loop: each call sends one
// command through the proxy and blocks until its response arrived or its transfer failed. What
// happens meanwhile (test lines, drop progress) is reported on the caller's thread.
class CmdRunner {
public:
    struct Outcome {
        bool answered = false; // the service's response arrived
        std::string error;     // why not, when it did not
    };
    using LineSink = std::function<void(const std::string& line)>;
    using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

    CmdRunner(Ipc::SvcProxy::HostPort address, const Ipc::Timeouts& timeouts);
    explicit CmdRunner(const ClientConfig& config);
    ~CmdRunner();
    CmdRunner(const CmdRunner&) = delete;
    CmdRunner& operator=(const CmdRunner&) = delete;

    // The processor every command run here must be made with.
    std::shared_ptr<Ipc::CmdProcessorI> processor() const;
    const Ipc::SvcProxy::HostPort& address() const { return m_address; }
    // Where the last connection went (see Ipc::SvcProxy::connectedTo).
    std::string connectedTo() const { return m_proxy.connectedTo(); }
    // Why the last connection could not use the local socket it tried first (see Ipc::SvcProxy).
    std::string localSocketFailure() const { return m_proxy.localSocketFailure(); }

    Outcome run(const std::shared_ptr<Ipc::CmdI>& cmd);
    // Hands every line to `onLine` as it arrives, the last ones included.
    Outcome runTest(const std::shared_ptr<Ipc::TestCfg>& cmd, const LineSink& onLine);
    // Calls `onProgress` about every `every` while the contents go out, and once at the end.
    Outcome runDrop(const std::shared_ptr<Ipc::FileDrop>& cmd, const ProgressSink& onProgress,
                    std::chrono::milliseconds every = std::chrono::milliseconds(100));

    class Waiter;

private:
    // Waits for `cmd`; `onWake` runs on this thread whenever the network thread reports something
    // or `every` passed.
    Outcome await(const std::shared_ptr<Ipc::CmdI>& cmd, const std::function<void()>& onWake,
                  std::chrono::milliseconds every);

    Ipc::SvcProxy::HostPort m_address;
    std::shared_ptr<Waiter> m_waiter;
    Ipc::SvcProxy m_proxy;
};
