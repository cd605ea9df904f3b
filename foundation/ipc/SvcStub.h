#pragma once

#include "foundation/NoCopy.h"
#include "foundation/ipc/Cmd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ipc {

// Makes the command for a tag read from the wire; empty for a tag it does not know.
using CmdFactory = std::function<std::shared_ptr<CmdI>(std::uint8_t tag)>;

// The service end of the IPC connections: listens, reads each connection's requests, hands them
// to their processors and sends the responses back in request order. The object is the owner's
// handle; the broker behind it lives as long as any of its completions still needs it.
class SvcStub : NoCopyAssignMove {
public:
    // More connections than this at once are refused (and logged). The last few are kept for
    // privileged peers, and every other peer (one local user, one remote address) holds a few at
    // most, so nobody can take up the door of the others. Remote peers together hold no more than
    // what is left once a share is kept for local ones (the local socket and loopback TCP), and the
    // /64s of one IPv6 /48 together no more than two peers. When the connections a newcomer may
    // use are all taken, it gets one of the peer holding the most (at least two more than the
    // newcomer; among remote peers when it is their share that is full): its longest idle
    // connection is closed, or one busy where it has none idle.
    static constexpr std::size_t MAX_CONNECTIONS = 64;
    static constexpr std::size_t RESERVED_FOR_PRIVILEGED = 8;
    static constexpr std::size_t RESERVED_FOR_LOCAL = 16;
    static constexpr std::size_t MAX_REMOTE = MAX_CONNECTIONS - RESERVED_FOR_PRIVILEGED - RESERVED_FOR_LOCAL;
    static constexpr std::size_t MAX_PER_PEER = 8;
    static constexpr std::size_t MAX_PER_NETWORK = 2 * MAX_PER_PEER;
    // The memory the texts of requests from peers that are not privileged may take while they are
    // read and parsed: each peer's, and all of them together. A request that needs more fails and
    // its connection closes; the first piece of a connection's request (256 KiB) is always had.
    static constexpr std::size_t BODY_BYTES_PER_PEER = 8 * 1024 * 1024;
    static constexpr std::size_t BODY_BYTES_ALL = 32 * 1024 * 1024;

    struct Listen {
        std::uint16_t port = 0; // 0 picks a free port (see port())
        bool ipv4Only = false;
        bool allInterfaces = false; // else loopback only
        // Also listens here for local clients (made, readable and writable by everyone); none if empty.
        std::filesystem::path localSocket;
        // Peers that may use the reserved connections and are not limited per peer.
        std::function<bool(const Peer&)> privileged;
        // Why the peer may not run the command of this tag, or nothing: the request is then
        // answered without its body being read (CmdI::refuseUnread).
        std::function<std::optional<std::string>(const Peer&, std::uint8_t tag)> refusal;
    };

    // How a stub stops listening: with every connection closed at once, or after each connection
    // has sent the answers to the requests it read (no later request is read; a connection with
    // nothing in flight closes at once, and all close within DRAIN_TIME).
    enum class Stop { Now, AfterAnswers };
    // Longer than a client waits for any answer by default.
    static constexpr std::chrono::seconds DRAIN_TIME{75};

    // Throws when no listener can be set up.
    SvcStub(const Listen& listen, CmdFactory factory, std::uint32_t maxIdleSecs);
    // Stops at once and waits for the network threads, unless called on one of them.
    ~SvcStub();

    // False when a stop was asked before; Now also ends a stop after answers.
    bool signalStop(Stop how = Stop::Now);
    void waitToFinish();
    // The network threads have nothing left to do: every connection is closed.
    bool finished() const;
    // The processor filled the command's response: it goes back on the connection the request came
    // on, through the stub that read it (even one being replaced), after that connection's earlier
    // answers; nothing when the connection is gone.
    static void answer(const std::shared_ptr<CmdI>& cmd);
    // Takes effect on the running stub.
    void setMaxIdleTime(std::uint32_t secs);
    std::uint16_t port() const;

    class Broker;

private:
    std::shared_ptr<Broker> m_broker;
};

} // namespace Ipc
