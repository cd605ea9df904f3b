#pragma once

#include "foundation/NoCopy.h"
#include "foundation/ipc/Cmd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Ipc {

// The client end of the IPC connection: one connection to the service, commands queued from any
// thread, sent in order, their responses read in order, every transfer step timed out. Connects
// when the first command comes and again for the next command after a failure; a connection that
// was quiet for a minute is checked with a ping first. All work runs on one network thread.
class SvcProxy : NoCopyAssignMove {
public:
    static constexpr const char* LOCALHOST = "localhost";
    static constexpr std::chrono::seconds IDLE_BEFORE_PING{59};

    struct HostPort {
        HostPort(std::string host, std::string port);
        // "host:port", "[v6-address]:port", "host" or "host:" (the default port); an unbracketed
        // text with several colons is an IPv6 address without port. A port in the text is named.
        static HostPort parse(const std::string& text, const std::string& defaultPort);
        std::string str() const;
        bool valid() const { return !host.empty() && !port.empty(); }
        // The same address, however it was written.
        bool operator==(const HostPort& other) const { return host == other.host && port == other.port; }

        std::string host;
        std::string port;
        // The port was named by the user: "localhost" then means that TCP port, not the local socket.
        bool portNamed = false;
    };

    using ConnectCmdFactory = std::function<std::shared_ptr<CmdI>()>;

    SvcProxy(HostPort address, Timeouts timeouts, ConnectCmdFactory connectCmd = {});
    SvcProxy(const std::string& host, const std::string& port, Timeouts timeouts);
    // Closes the connection (failing what is pending) and waits for the network thread, unless
    // called on it.
    ~SvcProxy();

    void sendCmd(std::shared_ptr<CmdI> cmd);
    // Gracefully: queued work runs to its end; no new connection is made.
    void disconnect(bool force);
    void resetConnection();
    bool isLocalSvc() const;
    // Where the last connection went: "the local socket PATH" or "ADDRESS:PORT"; "" before one.
    std::string connectedTo() const;
    // Why the last connection could not use the local socket, when it tried it before TCP; "" else.
    std::string localSocketFailure() const;
    std::unique_ptr<SvcProxy> newProxy() const;
    const Timeouts& timeouts() const;
    bool stopping() const;
    // How long a connection may be quiet before the next command is preceded by a ping.
    void setIdleBeforePing(std::chrono::seconds idle);

    class Broker;

private:
    std::shared_ptr<Broker> m_broker;
};

} // namespace Ipc
