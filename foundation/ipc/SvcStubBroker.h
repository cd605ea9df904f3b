#pragma once
// Inside the IPC stub: the broker behind SvcStub. Its work is spread over three files:
// SvcStub.cpp listens, accepts and stops; SvcStubConnections.cpp decides who may hold a connection
// and how much request memory, and closes connections; SvcStubRequests.cpp reads each
// connection's requests and sends the answers back in request order.

#include "foundation/ipc/Cmd.h"
#include "foundation/ipc/LocalSocketFile.h"
#include "foundation/ipc/SvcStub.h"
#include "foundation/log/Log.h"
#include "foundation/threadpool/ThreadPool.h"

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Ipc {

using ConnPtr = std::shared_ptr<SvcSocket>;

class SvcStub::Broker : public CmdBrokerI, public std::enable_shared_from_this<SvcStub::Broker> {
public:
    Broker(CmdFactory factory, std::uint32_t maxIdleSecs)
        : m_pool(std::make_shared<ThreadPool>(std::max<std::size_t>(3, std::thread::hardware_concurrency()))),
          m_acceptStrand(boost::asio::make_strand(m_pool->ioService())), m_sweepTimer(m_acceptStrand),
          m_factory(std::move(factory)), m_maxIdle(maxIdleSecs)
    {
    }

    ThreadPool& pool() { return *m_pool; }
    std::uint16_t port() const { return m_port; }
    void setMaxIdle(std::uint32_t secs) { m_maxIdle = secs; }

    void setupListener(const Listen& listen);
    // Why the peer cannot have another connection now, or nothing (then it has it).
    std::optional<std::string> admit(const ConnPtr& conn);
    void start();
    bool signalStop(Stop how);
    bool finished() const { return m_pool->ioService().stopped(); }
    void onRespReady(const std::shared_ptr<CmdI>& cmd);

    void onError(const std::shared_ptr<CmdI>& cmd) override;
    void onOneDirectionDone(const std::shared_ptr<CmdI>& cmd) override;
    void onDone(const std::shared_ptr<CmdI>& cmd) override;
    void sendRaw(const std::shared_ptr<CmdI>& cmd, const void* data, std::size_t size, Completion completion) override;
    void readRaw(const std::shared_ptr<CmdI>& cmd, void* data, std::size_t size, Completion completion) override;
    bool holdRequestBytes(const std::shared_ptr<CmdI>& cmd, std::size_t size) override;
    void releaseRequestBytes(const std::shared_ptr<CmdI>& cmd) override;

private:
    struct AcceptSlot;

    void openAcceptor(const boost::asio::ip::tcp::endpoint& ep, bool dualStack);
    void openLocalAcceptor(const std::filesystem::path& path);
    void accept(AcceptSlot& slot);
    void onAccepted(AcceptSlot& slot, const ConnPtr& conn, const boost::system::error_code& ec);
    void readNextCmd(const ConnPtr& conn);
    // Passes over the unread body of a refused request, then reads the next request.
    void skipUnreadThenReadNext(const ConnPtr& conn);
    void readTag(const ConnPtr& conn);
    // Ends a read of `size` bytes inside a request that takes longer than its size allows.
    void armReadStep(const ConnPtr& conn, std::size_t size);
    // Frees the connection's slot and what it held; false when it had none. Call with m_connMutex held.
    bool forgetLocked(const ConnPtr& conn);
    void releaseHeldLocked(const ConnPtr& conn);
    // Which connections a newcomer who finds them all taken may have one of.
    enum class Share { NotPrivileged, Remote };
    // Closes a connection of the peer in `share` holding the most to make room for `who`; false
    // when no such peer holds two more than `who`. Call with m_connMutex held.
    bool makeRoomFor(const std::string& who, Share share);
    // Nothing in flight: no request being read or passed over, no answer owed.
    bool idle(const ConnPtr& conn);
    // Why a connection ends: as it may (the client closed it), or on a fault (logged as a warning).
    enum class Ending { Expected, Fault };
    void readNextFailed(const ConnPtr& conn, std::string text, Ending ending);
    void socketFailed(const ConnPtr& conn, const std::string& text, Ending ending);
    void closeSocket(const ConnPtr& conn);
    // While stopping after answers: closes the connection once it has nothing in flight.
    void closeIfIdle(const ConnPtr& conn);
    void closeListeners();
    // Lets the network threads end once their work is done; once only.
    void releaseWork();
    void armSweep();
    void cleanExpiredSockets();
    void sendRespOf(const std::shared_ptr<CmdI>& cmd, const char* verb);
    static ConnPtr connOf(const CmdI& cmd) { return std::static_pointer_cast<SvcSocket>(cmd.pSocket()); }
    // The first queued command of the connection; call with the queue lock held.
    std::deque<std::shared_ptr<CmdI>>::iterator firstOf(const Socket* conn);

    using Stream = boost::asio::generic::stream_protocol;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Accept failures (such as running out of descriptors) wait before the next try.
    static constexpr std::chrono::milliseconds FIRST_ACCEPT_BACKOFF{50};
    static constexpr std::chrono::milliseconds MAX_ACCEPT_BACKOFF{2000};

    struct AcceptSlot {
        explicit AcceptSlot(Strand& strand) : acceptor(strand), backoffTimer(strand) {}
        boost::asio::basic_socket_acceptor<Stream> acceptor;
        boost::asio::steady_timer backoffTimer;
        std::chrono::milliseconds backoff = FIRST_ACCEPT_BACKOFF;
        // Of a local acceptor: its file, removed once it is closed while it is still the one bound.
        std::filesystem::path localSocket;
        SocketFileId socketFile;
    };

    std::shared_ptr<ThreadPool> m_pool; // first member: released last; sockets share it
    Strand m_acceptStrand;
    std::vector<std::unique_ptr<AcceptSlot>> m_slots;
    boost::asio::steady_timer m_sweepTimer;
    CmdFactory m_factory;
    std::atomic<std::uint32_t> m_maxIdle;
    std::atomic<std::int64_t> m_lastSweep{0};
    std::atomic<bool> m_stopping{false};   // no connection is accepted any more
    std::atomic<bool> m_closingAll{false}; // every connection is being closed
    std::atomic<bool> m_workReleased{false};
    std::uint16_t m_port = 0;

    std::mutex m_queueMutex;
    std::deque<std::shared_ptr<CmdI>> m_replyQueue;
    std::unordered_set<const CmdI*> m_processing;

    std::function<bool(const Peer&)> m_privileged;
    std::function<std::optional<std::string>(const Peer&, std::uint8_t)> m_refusal;
    std::mutex m_connMutex; // guards the six below and each connection's heldBody
    std::unordered_set<ConnPtr> m_conns;
    std::unordered_map<std::string, std::size_t> m_perPeer;     // connections of each unprivileged peer
    std::unordered_map<std::string, std::size_t> m_perNetwork;  // connections of each IPv6 /48
    std::size_t m_remoteHeld = 0;                               // connections of remote peers
    std::unordered_map<std::string, std::size_t> m_bodyPerPeer; // request bytes held, per unprivileged peer
    std::size_t m_bodyAll = 0;
    // A peer connects and sends at its own pace: what it makes the stub log is logged as repeats.
    LogRepeats m_refusedLines{"IpcStub refused connections"};
    LogRepeats m_faultLines{"IpcStub connections ended on a fault"};
    LogRepeats m_memoryLines{"IpcStub requests refused their memory"};
    LogRepeats m_slowLines{"IpcStub connections closed for slow requests"};
    KeyedLogRepeats m_closedToAdmitLines{"IpcStub connections closed to admit others"}; // by the newcomer
};

} // namespace Ipc
