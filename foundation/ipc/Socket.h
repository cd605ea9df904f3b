#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ipc {

class CmdBrokerI;

// Who is at the other end of a service connection. The user and its groups come from the kernel
// for local peers only, and only when it could tell for certain.
struct Peer {
    std::string address;
    bool local = false; // the local socket, or TCP over loopback
    std::optional<std::uint32_t> uid;
    std::vector<std::uint32_t> groups; // with the user: its primary and supplementary groups

    // Who the peer counts as for limits shared by all its connections: its user on this
    // machine (every unknown user is one), its address (without port) from another; an IPv6
    // address counts by its /64 network, which one host may fill with addresses of its choosing,
    // and an IPv4-mapped one as its IPv4 address.
    std::string who() const;
    // The wider network a remote IPv6 peer shares limits with: its /48, the usual prefix of one
    // site, whose owner may fill it with /64s of its choosing. Empty for every other peer.
    std::string network() const;
};

// One stream connection: the local socket or TCP. All its completions run on its strand. Reads go through a small buffer of
// the connection's own, so a stream of short frames costs few system calls.
struct Socket {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using ReadHandler = std::function<void(const boost::system::error_code&)>;

    // `contextOwner` keeps the I/O context alive while the socket lives: commands a handler still
    // holds may outlive the stub or proxy that made them.
    Socket(boost::asio::io_context& io, std::shared_ptr<void> contextOwner);
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual Strand& strand() { return m_strand; }
    virtual void touch() {}
    virtual std::int64_t lastActivity() const { return 0; }
    virtual const Peer& peer() const;

    // Reads exactly `size` bytes into `data`, taking what the buffer holds first; call on the strand.
    void readExactly(void* data, std::size_t size, ReadHandler handler);
    // The descriptor as log lines show it, on any thread: the one the connection was opened with,
    // -1 before; the socket itself belongs to the strand.
    long handle() const { return m_handle.load(std::memory_order_relaxed); }
    // Call on the strand once the socket is connected or accepted.
    void noteOpened() { m_handle = static_cast<long>(sock.native_handle()); }

    std::shared_ptr<void> m_contextOwner; // first: released after the strand and the socket
    Strand m_strand;
    boost::asio::generic::stream_protocol::socket sock;

private:
    static constexpr std::size_t READ_BUF_SZ = 64 * 1024;
    // Reads served from the buffer complete inline up to this depth, then through the strand,
    // so many small buffered frames never nest deeply on the stack.
    static constexpr int MAX_INLINE_DEPTH = 8;
    std::atomic<long> m_handle{-1};
    int m_inlineDepth = 0;
    std::vector<unsigned char> m_readBuf;
    std::size_t m_readBegin = 0;
    std::size_t m_readEnd = 0;
};

// The service side of a connection: remembers its last activity and its peer.
struct SvcSocket : Socket {
    SvcSocket(boost::asio::io_context& io, std::shared_ptr<void> contextOwner)
        : Socket(io, std::move(contextOwner)), readStepTimer(m_strand)
    {
    }
    void touch() override;
    std::int64_t lastActivity() const override { return m_lastActivity.load(); }
    const Peer& peer() const override { return m_peer; }
    void setPeer(Peer peer) { m_peer = std::move(peer); }

    std::uint8_t tagByte = 0;       // the tag of the request being read
    std::string admittedAs;         // the peer whose connections it counts among; empty if uncounted
    std::string admittedNetwork;    // the network (Peer::network) it counts among too; empty if none
    bool admittedRemote = false;    // counted among the remote peers' connections
    std::weak_ptr<CmdBrokerI> stub; // the stub that accepted it, where its answers go
    // Ends a read inside a request that takes too long; on the strand, like the reads.
    boost::asio::steady_timer readStepTimer;
    std::uint64_t readStep = 0; // counts the reads begun and ended, so a late timer knows it is stale
    // From a request's tag until the whole request is read.
    std::atomic<bool> readingRequest{false};
    // The body of a refused request, passed over before the next request; on the strand.
    std::uint64_t unreadBody = 0;
    std::vector<unsigned char> skipBuf;
    // The bytes of the request's text being read that count against its peer's share; the stub's lock guards it.
    std::size_t heldBody = 0;
    // Requests read whose answers have not gone out yet, and whether the next request waits for
    // one of them to go; the stub's queue lock guards both.
    std::size_t answersOwed = 0;
    bool readingHeld = false;

private:
    std::atomic<std::int64_t> m_lastActivity{0};
    Peer m_peer;
};

// The TCP address of a stream endpoint; nothing for the local socket.
std::optional<boost::asio::ip::tcp::endpoint> tcpEndpoint(const boost::asio::generic::stream_protocol::endpoint& ep);

// Seconds since the epoch.
std::int64_t nowSecs();

} // namespace Ipc
