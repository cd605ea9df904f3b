#include "foundation/ipc/SvcStub.h"

#include "foundation/ipc/PeerUser.h"
#include "foundation/ipc/PoolRelease.h"
#include "foundation/log/Log.h"
#include "foundation/threadpool/ThreadPool.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Ipc {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::generic::stream_protocol;
using ConnPtr = std::shared_ptr<SvcSocket>;

namespace {

// Accept failures (such as running out of descriptors) wait before the next try.
constexpr std::chrono::milliseconds FIRST_ACCEPT_BACKOFF{50};
constexpr std::chrono::milliseconds MAX_ACCEPT_BACKOFF{2000};

// Between requests a connection may stay idle (up to the configured idle time); once a request has
// begun, each of its reads must end in time, so a client that stops sending, or sends a byte now
// and then, holds no connection for long. A large read (file content) gets time for its size.
constexpr std::chrono::seconds READ_STEP_TIME{10};
constexpr std::size_t MIN_READ_RATE = 64 * 1024; // bytes per second
// The body of a refused request is passed over in pieces of this size.
constexpr std::size_t SKIP_PIECE_SZ = 64 * 1024;

std::chrono::seconds readStepTime(std::size_t size)
{
    return READ_STEP_TIME + std::chrono::seconds(size / MIN_READ_RATE);
}

struct AcceptSlot {
    explicit AcceptSlot(asio::strand<asio::io_context::executor_type>& strand)
        : acceptor(strand), backoffTimer(strand)
    {
    }
    asio::basic_socket_acceptor<Stream> acceptor;
    asio::steady_timer backoffTimer;
    std::chrono::milliseconds backoff = FIRST_ACCEPT_BACKOFF;
    // Of a local acceptor: its file, removed once it is closed while it is still the one bound
    // (a stub started meanwhile may have bound a socket of its own there).
    std::filesystem::path localSocket;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
};

} // namespace

class SvcStub::Broker : public CmdBrokerI, public std::enable_shared_from_this<SvcStub::Broker> {
public:
    Broker(CmdFactory factory, std::uint32_t maxIdleSecs)
        : m_pool(std::make_shared<ThreadPool>(std::max<std::size_t>(3, std::thread::hardware_concurrency()))),
          m_acceptStrand(asio::make_strand(m_pool->ioService())), m_sweepTimer(m_acceptStrand),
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
    void openAcceptor(const tcp::endpoint& ep, bool dualStack);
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
    // Closes a connection of the peer holding the most to make room for `who`; false when no peer
    // holds two more than `who`. Call with m_connMutex held.
    bool makeRoomFor(const std::string& who);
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

    std::shared_ptr<ThreadPool> m_pool; // first member: released last; sockets share it
    asio::strand<asio::io_context::executor_type> m_acceptStrand;
    std::vector<std::unique_ptr<AcceptSlot>> m_slots;
    asio::steady_timer m_sweepTimer;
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
    std::mutex m_connMutex; // guards the four below and each connection's heldBody
    std::unordered_set<ConnPtr> m_conns;
    std::unordered_map<std::string, std::size_t> m_perPeer; // connections of each unprivileged peer
    std::unordered_map<std::string, std::size_t> m_bodyPerPeer; // request bytes held, per unprivileged peer
    std::size_t m_bodyAll = 0;
};

void SvcStub::Broker::openAcceptor(const tcp::endpoint& ep, bool dualStack)
{
    auto slot = std::make_unique<AcceptSlot>(m_acceptStrand);
    slot->acceptor.open(Stream(ep.protocol()));
    slot->acceptor.set_option(asio::socket_base::reuse_address(true));
    if (ep.protocol() == tcp::v6())
        slot->acceptor.set_option(asio::ip::v6_only(!dualStack));
    slot->acceptor.bind(Stream::endpoint(ep));
    slot->acceptor.listen();
    m_port = tcpEndpoint(slot->acceptor.local_endpoint()).value_or(ep).port();
    m_slots.push_back(std::move(slot));
}

void SvcStub::Broker::openLocalAcceptor(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    // What an earlier run left; anything but a socket there is not ours to remove.
    if (fs::is_socket(fs::symlink_status(path)))
        fs::remove(path);
    auto slot = std::make_unique<AcceptSlot>(m_acceptStrand);
    const asio::local::stream_protocol::endpoint ep(path.string());
    slot->acceptor.open(Stream(ep.protocol()));
    // Everyone may connect: the kernel names each client's user, and its rights follow from that.
    const mode_t mask = ::umask(0);
    boost::system::error_code ec;
    slot->acceptor.bind(ep, ec);
    ::umask(mask);
    if (ec)
        throw boost::system::system_error(ec, "binding " + path.string());
    slot->acceptor.listen();
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode)) {
        slot->localSocket = path;
        slot->socketDevice = bound.st_dev;
        slot->socketInode = bound.st_ino;
    }
    m_slots.push_back(std::move(slot));
}

void SvcStub::Broker::setupListener(const Listen& listen)
{
    using asio::ip::address_v4;
    using asio::ip::address_v6;
    m_port = listen.port;
    m_privileged = listen.privileged;
    m_refusal = listen.refusal;
    bool v6 = false;
    if (!listen.ipv4Only) {
        try {
            openAcceptor({listen.allInterfaces ? address_v6::any() : address_v6::loopback(), m_port},
                         listen.allInterfaces);
            v6 = true;
        } catch (const boost::system::system_error& e) {
            m_slots.clear();
            m_port = listen.port;
            Log::line(LogPriority::Warning) << "IpcStub failed to open IPv6 listener (OS error: " << e.code().value()
                                            << "), falling back to IPv4";
        }
    }
    // Every interface: the IPv6 socket takes IPv4 clients as well. Loopback: a second socket.
    if (!v6 || !listen.allInterfaces)
        openAcceptor({listen.allInterfaces ? address_v4::any() : address_v4::loopback(), m_port}, false);
    // Without its local socket the service still answers over TCP, where local clients go next.
    if (!listen.localSocket.empty()) {
        try {
            openLocalAcceptor(listen.localSocket);
        } catch (const std::exception& e) {
            Log::line(LogPriority::Error) << "IpcStub failed to open the local socket " << listen.localSocket
                                          << ": " << e.what();
        }
    }
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub listener: " << (v6 ? "IPv6/4" : "IPv4") << " socket opened on port "
                                      << m_port << (listen.allInterfaces ? " (all interfaces)" : " (loopback)");
}

void SvcStub::Broker::start()
{
    asio::dispatch(m_acceptStrand, [self = shared_from_this()] {
        for (auto& slot : self->m_slots)
            self->accept(*slot);
        self->armSweep();
    });
}

void SvcStub::Broker::accept(AcceptSlot& slot)
{
    auto conn = std::make_shared<SvcSocket>(m_pool->ioService(), m_pool);
    conn->stub = weak_from_this();
    slot.acceptor.async_accept(conn->sock, asio::bind_executor(m_acceptStrand,
        [self = shared_from_this(), &slot, conn](const boost::system::error_code& ec) {
            self->onAccepted(slot, conn, ec);
        }));
}

void SvcStub::Broker::onAccepted(AcceptSlot& slot, const ConnPtr& conn, const boost::system::error_code& ec)
{
    if (!ec)
        conn->noteOpened();
    if (m_stopping) {
        if (!ec) {
            if (g_LogVerbose)
                Log::line(LogPriority::Trace) << "IpcStub stop preventing new connection " << conn->handle();
            boost::system::error_code ignored;
            conn->sock.close(ignored);
        }
        return;
    }
    cleanExpiredSockets();
    if (ec) {
        Log::line(LogPriority::Error) << "IpcStub accept failed! " << ec.message();
        slot.backoffTimer.expires_after(slot.backoff);
        slot.backoff = std::min(slot.backoff * 2, MAX_ACCEPT_BACKOFF);
        slot.backoffTimer.async_wait([self = shared_from_this(), &slot](const boost::system::error_code& tec) {
            if (!tec && !self->m_stopping)
                self->accept(slot);
        });
        return;
    }
    slot.backoff = FIRST_ACCEPT_BACKOFF;
    boost::system::error_code epErr;
    conn->setPeer(identifyPeer(conn->sock.native_handle()));
    if (const std::optional<std::string> refusal = admit(conn)) {
        Log::line(LogPriority::Warning) << "IpcStub refused connection from " << conn->peer().address << ": "
                                        << *refusal;
        boost::system::error_code ignored;
        conn->sock.close(ignored);
    } else {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "IpcStub received new connection " << conn->handle() << " from "
                                          << conn->peer().address << " " << conn->peer().who();
        // Requests and answers are small and come in several writes: no waiting to fill segments.
        conn->sock.set_option(tcp::no_delay(true), epErr);
        // Room for a few chunks of a file drop while the previous one goes to disk.
        conn->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), epErr);
        conn->touch();
        readNextCmd(conn);
    }
    accept(slot);
}

std::optional<std::string> SvcStub::Broker::admit(const ConnPtr& conn)
{
    const bool privileged = m_privileged && m_privileged(conn->peer());
    const std::string who = conn->peer().who();
    std::lock_guard lock(m_connMutex);
    if (!privileged) {
        const auto held = m_perPeer.find(who);
        if (held != m_perPeer.end() && held->second >= MAX_PER_PEER)
            return who + " holds " + std::to_string(held->second) + " connections, the most one peer may";
    }
    const std::size_t open = m_conns.size();
    if (open >= (privileged ? MAX_CONNECTIONS : MAX_CONNECTIONS - RESERVED_FOR_PRIVILEGED) &&
        (privileged || !makeRoomFor(who)))
        return std::to_string(open) + " connections are open, the most it serves at once";
    if (!privileged)
        ++m_perPeer[who];
    m_conns.insert(conn);
    conn->admittedAs = privileged ? std::string() : who;
    return std::nullopt;
}

bool SvcStub::Broker::idle(const ConnPtr& conn)
{
    if (conn->readingRequest)
        return false;
    std::lock_guard lock(m_queueMutex);
    return firstOf(conn.get()) == m_replyQueue.end();
}

bool SvcStub::Broker::makeRoomFor(const std::string& who)
{
    const auto newcomer = m_perPeer.find(who);
    const std::size_t newcomerHolds = newcomer == m_perPeer.end() ? 0 : newcomer->second;
    // Idle before busy, then the peer holding the most, then the longest idle.
    ConnPtr victim;
    std::tuple<bool, std::size_t, std::int64_t> best{false, 0, 0};
    for (const ConnPtr& c : m_conns) {
        if (c->admittedAs.empty())
            continue;
        const std::size_t holds = m_perPeer[c->admittedAs];
        if (holds < newcomerHolds + 2)
            continue;
        const std::tuple<bool, std::size_t, std::int64_t> key{idle(c), holds, -c->lastActivity()};
        if (!victim || key > best) {
            victim = c;
            best = key;
        }
    }
    if (!victim)
        return false;
    Log::line(LogPriority::Warning) << "IpcStub closing " << (std::get<0>(best) ? "an idle" : "a busy")
                                    << " connection " << victim->handle() << " of " << victim->admittedAs << ", which holds "
                                    << std::get<1>(best) << ", to admit " << who
                                    << ": the connections for peers that are not privileged are all taken";
    forgetLocked(victim);
    asio::post(victim->strand(), [self = shared_from_this(), victim] { self->closeSocket(victim); });
    return true;
}

bool SvcStub::Broker::forgetLocked(const ConnPtr& conn)
{
    if (m_conns.erase(conn) == 0)
        return false;
    releaseHeldLocked(conn);
    if (!conn->admittedAs.empty()) {
        const auto held = m_perPeer.find(conn->admittedAs);
        if (held != m_perPeer.end() && --held->second == 0)
            m_perPeer.erase(held);
    }
    return true;
}

void SvcStub::Broker::releaseHeldLocked(const ConnPtr& conn)
{
    const std::size_t held = std::exchange(conn->heldBody, 0);
    if (held == 0)
        return;
    m_bodyAll -= held;
    const auto peer = m_bodyPerPeer.find(conn->admittedAs);
    if (peer != m_bodyPerPeer.end() && (peer->second -= held) == 0)
        m_bodyPerPeer.erase(peer);
}

bool SvcStub::Broker::holdRequestBytes(const std::shared_ptr<CmdI>& cmd, std::size_t size)
{
    const ConnPtr conn = connOf(*cmd);
    if (!conn)
        return false;
    std::lock_guard lock(m_connMutex);
    if (!m_conns.contains(conn))
        return false; // closed meanwhile, or made room for another
    if (conn->admittedAs.empty())
        return true;
    std::size_t& peer = m_bodyPerPeer[conn->admittedAs];
    const bool firstPiece = conn->heldBody == 0 && size <= Wire::READ_PIECE_SZ;
    if (!firstPiece && (peer + size > BODY_BYTES_PER_PEER || m_bodyAll + size > BODY_BYTES_ALL)) {
        Log::line(LogPriority::Warning) << "IpcStub connection " << conn->handle() << " of " << conn->admittedAs
                                        << ": its request would take more memory than is kept for requests ("
                                        << peer << " bytes of " << conn->admittedAs << "'s, " << m_bodyAll
                                        << " of all peers' held)";
        if (peer == 0)
            m_bodyPerPeer.erase(conn->admittedAs);
        return false;
    }
    conn->heldBody += size;
    peer += size;
    m_bodyAll += size;
    return true;
}

void SvcStub::Broker::releaseRequestBytes(const std::shared_ptr<CmdI>& cmd)
{
    const ConnPtr conn = connOf(*cmd);
    if (!conn)
        return;
    std::lock_guard lock(m_connMutex);
    if (m_conns.contains(conn))
        releaseHeldLocked(conn);
}

void SvcStub::Broker::readNextCmd(const ConnPtr& conn)
{
    // Posted, never run inline: a client's pipelined requests must not nest completions.
    asio::post(conn->strand(), [self = shared_from_this(), conn] {
        if (!conn->sock.is_open())
            return;
        self->skipUnreadThenReadNext(conn);
    });
}

void SvcStub::Broker::skipUnreadThenReadNext(const ConnPtr& conn)
{
    if (conn->unreadBody == 0) {
        std::vector<unsigned char>().swap(conn->skipBuf);
        readTag(conn);
        return;
    }
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(conn->unreadBody, SKIP_PIECE_SZ));
    conn->skipBuf.resize(SKIP_PIECE_SZ);
    armReadStep(conn, piece);
    conn->readExactly(conn->skipBuf.data(), piece, [self = shared_from_this(), conn, piece](const boost::system::error_code& ec) {
        ++conn->readStep;
        conn->readStepTimer.cancel();
        if (ec) {
            self->readNextFailed(conn, ec.message(), Ending::Expected);
            return;
        }
        conn->unreadBody -= piece;
        conn->touch();
        self->skipUnreadThenReadNext(conn);
    });
}

void SvcStub::Broker::readTag(const ConnPtr& conn)
{
    {
        conn->readExactly(&conn->tagByte, 1, [self = shared_from_this(), conn](const boost::system::error_code& ec) {
            if (ec) {
                self->readNextFailed(conn, ec.message(), Ending::Expected);
                return;
            }
            if (self->m_stopping) {
                self->closeIfIdle(conn); // a request after the stop is not read; answers in flight go out
                return;
            }
            std::shared_ptr<CmdI> cmd = self->m_factory ? self->m_factory(conn->tagByte) : nullptr;
            if (!cmd) {
                self->readNextFailed(conn, "Failed to generate next command", Ending::Fault);
                return;
            }
            if (g_LogVerbose)
                Log::line(LogPriority::Trace) << "IpcStub connection " << conn->handle() << " receiving "
                                              << cmd->name() << " request";
            cmd->init4Transfer(conn, self.get());
            if (self->m_refusal)
                if (std::optional<std::string> why = self->m_refusal(conn->peer(), conn->tagByte))
                    cmd->refuseUnread(std::move(*why));
            conn->readingRequest = true;
            conn->touch();
            cmd->readReq();
        });
    }
}

void SvcStub::Broker::armReadStep(const ConnPtr& conn, std::size_t size)
{
    const std::uint64_t step = ++conn->readStep;
    const std::chrono::seconds allowed = readStepTime(size);
    conn->readStepTimer.expires_after(allowed);
    conn->readStepTimer.async_wait([self = shared_from_this(), conn, step, allowed](const boost::system::error_code& ec) {
        if (ec || conn->readStep != step)
            return;
        Log::line(LogPriority::Warning) << "IpcStub closing connection " << conn->handle() << " of "
                                        << conn->peer().who() << ": a request did not arrive within "
                                        << allowed.count() << " seconds";
        self->closeSocket(conn);
    });
}

void SvcStub::Broker::readRaw(const std::shared_ptr<CmdI>& cmd, void* data, std::size_t size, Completion completion)
{
    ConnPtr conn = connOf(*cmd);
    asio::dispatch(conn->strand(), [self = shared_from_this(), cmd, conn, data, size,
                                    completion = std::move(completion)]() mutable {
        self->armReadStep(conn, size);
        conn->readExactly(data, size, [cmd, conn, completion = std::move(completion)](const boost::system::error_code& ec) {
            ++conn->readStep;
            conn->readStepTimer.cancel();
            if (ec) {
                cmd->onTransferError(ec.message());
                return;
            }
            conn->touch();
            completion();
        });
    });
}

void SvcStub::Broker::sendRaw(const std::shared_ptr<CmdI>& cmd, const void* data, std::size_t size,
                              Completion completion)
{
    ConnPtr conn = connOf(*cmd);
    asio::dispatch(conn->strand(), [cmd, conn, data, size, completion = std::move(completion)]() mutable {
        asio::async_write(conn->sock, asio::buffer(data, size),
                          [cmd, conn, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                          std::size_t) {
                              if (ec) {
                                  cmd->onTransferError(ec.message());
                                  return;
                              }
                              conn->touch();
                              completion();
                          });
    });
}

void SvcStub::Broker::onOneDirectionDone(const std::shared_ptr<CmdI>& cmd)
{
    const ConnPtr conn = connOf(*cmd);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub connection " << conn->handle() << " dispatching " << cmd->name()
                                      << " request";
    {
        std::lock_guard lock(m_queueMutex);
        m_replyQueue.push_back(cmd);
        m_processing.insert(cmd.get());
        conn->readingRequest = false;
    }
    releaseRequestBytes(cmd);
    // On the strand, where the next request is read: the body of a refused request comes first.
    asio::dispatch(conn->strand(), [conn, unread = cmd->unreadBytes()] { conn->unreadBody = unread; });
    if (!cmd->endsConnection())
        readNextCmd(conn);
    const std::shared_ptr<CmdProcessorI> p = cmd->processor();
    if (!p) {
        onRespReady(cmd);
        return;
    }
    try {
        p->cmdReady(cmd);
    } catch (const std::exception& e) {
        // A handler's failure ends this command and its connection, never a network thread.
        {
            std::lock_guard lock(m_queueMutex);
            m_processing.erase(cmd.get());
        }
        cmd->onTransferError(std::string("Processing failed. ") + e.what());
    }
}

std::deque<std::shared_ptr<CmdI>>::iterator SvcStub::Broker::firstOf(const Socket* conn)
{
    return std::find_if(m_replyQueue.begin(), m_replyQueue.end(),
                        [conn](const std::shared_ptr<CmdI>& c) { return c->pSocket().get() == conn; });
}

void SvcStub::Broker::sendRespOf(const std::shared_ptr<CmdI>& cmd, const char* verb)
{
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub connection " << cmd->socket().handle() << verb << cmd->name()
                                      << " request";
    cmd->sendResp();
}

void SvcStub::Broker::onRespReady(const std::shared_ptr<CmdI>& cmd)
{
    {
        std::lock_guard lock(m_queueMutex);
        if (m_processing.erase(cmd.get()) == 0)
            return; // not a command of this stub, or its connection failed meanwhile
        const auto first = firstOf(cmd->pSocket().get());
        if (first == m_replyQueue.end() || *first != cmd)
            return;
    }
    sendRespOf(cmd, " replying to ");
}

void SvcStub::Broker::onDone(const std::shared_ptr<CmdI>& cmd)
{
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub connection " << (cmd->pSocket() ? cmd->socket().handle() : -1L)
                                      << " finished " << cmd->name() << " request for " << nowSecs() - cmd->tStart()
                                      << "s";
    std::shared_ptr<CmdI> next;
    {
        std::lock_guard lock(m_queueMutex);
        const auto it = std::find(m_replyQueue.begin(), m_replyQueue.end(), cmd);
        if (it != m_replyQueue.end())
            m_replyQueue.erase(it);
        m_processing.erase(cmd.get());
        const auto first = firstOf(cmd->pSocket().get());
        if (first != m_replyQueue.end() && !m_processing.contains(first->get()))
            next = *first;
    }
    if (next)
        sendRespOf(next, " replying ");
    if (!cmd->pSocket())
        return;
    const ConnPtr conn = connOf(*cmd);
    if (cmd->endsConnection())
        socketFailed(conn, "Answered a request it did not read whole", Ending::Expected);
    else if (m_stopping)
        asio::post(conn->strand(), [self = shared_from_this(), conn] { self->closeIfIdle(conn); });
}

void SvcStub::Broker::onError(const std::shared_ptr<CmdI>& cmd)
{
    socketFailed(connOf(*cmd), {}, Ending::Fault);
    onDone(cmd);
}

void SvcStub::Broker::readNextFailed(const ConnPtr& conn, std::string text, Ending ending)
{
    if (ending == Ending::Expected)
        text = "Closed client side. " + text;
    std::vector<std::shared_ptr<CmdI>> waiting;
    {
        std::lock_guard lock(m_queueMutex);
        for (auto it = m_replyQueue.begin(); it != m_replyQueue.end();) {
            if ((*it)->pSocket() == conn && !m_processing.contains(it->get())) {
                waiting.push_back(*it);
                it = m_replyQueue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& cmd : waiting)
        cmd->onTransferError(text);
    socketFailed(conn, text, ending);
}

void SvcStub::Broker::socketFailed(const ConnPtr& conn, const std::string& text, Ending ending)
{
    if (ending == Ending::Fault)
        Log::line(LogPriority::Warning) << "IpcStub terminating connection " << conn->handle() << ". " << text;
    else if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub terminating connection " << conn->handle() << ". " << text;
    if (!m_closingAll)
        asio::post(conn->strand(), [self = shared_from_this(), conn] { self->closeSocket(conn); });
}

void SvcStub::Broker::closeSocket(const ConnPtr& conn)
{
    conn->readStepTimer.cancel();
    if (conn->sock.is_open()) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "IpcStub closing connection " << conn->handle();
        boost::system::error_code ec;
        conn->sock.shutdown(asio::socket_base::shutdown_both, ec);
        conn->sock.close(ec);
        if (ec)
            Log::line(LogPriority::Warning) << "IpcStub error while closing connection. " << ec.message();
    }
    bool lastOfStop = false;
    {
        std::lock_guard lock(m_connMutex);
        if (!forgetLocked(conn))
            return;
        lastOfStop = m_stopping && m_conns.empty();
    }
    if (lastOfStop)
        asio::post(m_acceptStrand, [self = shared_from_this()] { self->m_sweepTimer.cancel(); });
}

void SvcStub::Broker::closeIfIdle(const ConnPtr& conn)
{
    if (conn->readingRequest)
        return;
    {
        std::lock_guard lock(m_queueMutex);
        if (firstOf(conn.get()) != m_replyQueue.end())
            return;
    }
    closeSocket(conn);
}

void SvcStub::Broker::armSweep()
{
    // Idle connections are found by a timer of their own, not only when another client arrives.
    const std::uint32_t period = std::max<std::uint32_t>(1, m_maxIdle / 2);
    m_sweepTimer.expires_after(std::chrono::seconds(period));
    m_sweepTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->m_stopping)
            return;
        self->m_lastSweep = 0;
        self->cleanExpiredSockets();
        self->armSweep();
    });
}

void SvcStub::Broker::cleanExpiredSockets()
{
    const std::int64_t now = nowSecs();
    const std::uint32_t maxIdle = m_maxIdle;
    if (now - m_lastSweep <= maxIdle / 2)
        return;
    std::lock_guard lock(m_connMutex);
    if (m_conns.empty())
        return;
    for (const ConnPtr& conn : m_conns) {
        if (conn->lastActivity() + maxIdle < now) {
            if (g_LogVerbose)
                Log::line(LogPriority::Trace) << "IpcStub found connection that has been idle too long. Closing "
                                              << conn->handle();
            asio::post(conn->strand(), [self = shared_from_this(), conn] { self->closeSocket(conn); });
        }
    }
    m_lastSweep = now;
}

bool SvcStub::Broker::signalStop(Stop how)
{
    const bool first = !m_stopping.exchange(true);
    const bool closeAll = how == Stop::Now && !m_closingAll.exchange(true);
    if (!first && !closeAll)
        return false;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << (closeAll ? "Stopping Svc stub..." : "Stopping Svc stub after its answers...");
    {
        std::lock_guard lock(m_connMutex);
        for (const ConnPtr& conn : m_conns) {
            if (closeAll && g_LogVerbose)
                Log::line(LogPriority::Trace) << "IpcStub stop terminating connection " << conn->handle();
            asio::post(conn->strand(), [self = shared_from_this(), conn, closeAll] {
                if (closeAll)
                    self->closeSocket(conn);
                else
                    self->closeIfIdle(conn);
            });
        }
    }
    asio::post(m_acceptStrand, [self = shared_from_this(), first, closeAll] {
        if (first)
            self->closeListeners();
        self->m_sweepTimer.cancel();
        if (closeAll)
            return;
        // The connections left get their time to answer, then close.
        bool anyLeft = false;
        {
            std::lock_guard lock(self->m_connMutex);
            anyLeft = !self->m_conns.empty();
        }
        if (!anyLeft)
            return;
        self->m_sweepTimer.expires_after(DRAIN_TIME);
        self->m_sweepTimer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec)
                self->signalStop(Stop::Now);
        });
    });
    // Only now: a stub that never started accepting has no other work, and its threads would
    // end before running the closings above, which hold the broker (a cycle, never freed). The
    // timer of a stop after answers is work of its own until the last connection closes.
    releaseWork();
    return true;
}

void SvcStub::Broker::closeListeners()
{
    for (auto& slot : m_slots) {
        slot->backoffTimer.cancel();
        boost::system::error_code ec;
        slot->acceptor.close(ec);
        if (ec)
            Log::line(LogPriority::Warning) << "IpcStub failed to close listener, ignored. " << ec.message();
        // A socket file left behind reads as a service that is there but refuses every client.
        struct stat now {};
        if (!slot->localSocket.empty() && ::lstat(slot->localSocket.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
            now.st_dev == slot->socketDevice && now.st_ino == slot->socketInode)
            ::unlink(slot->localSocket.c_str());
    }
}

void SvcStub::Broker::releaseWork()
{
    if (!m_workReleased.exchange(true))
        m_pool->releaseWork();
}

SvcStub::SvcStub(const Listen& listen, CmdFactory factory, std::uint32_t maxIdleSecs)
{
    try {
        m_broker = std::make_shared<Broker>(std::move(factory), maxIdleSecs);
        m_broker->setupListener(listen);
        m_broker->start();
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "IpcStub failed to setup listener: " << e.what();
        if (m_broker) {
            m_broker->signalStop(Stop::Now);
            joinOrHandOff(std::move(m_broker));
        }
        throw;
    }
}

SvcStub::~SvcStub()
{
    m_broker->signalStop(Stop::Now);
    joinOrHandOff(std::move(m_broker));
}

bool SvcStub::signalStop(Stop how)
{
    return m_broker->signalStop(how);
}

bool SvcStub::finished() const
{
    return m_broker->finished();
}

void SvcStub::waitToFinish()
{
    if (m_broker->pool().runsOnThisThread())
        return; // the destructor hands the wait to a thread of its own
    m_broker->pool().join();
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub stopped";
}

void SvcStub::answer(const std::shared_ptr<CmdI>& cmd)
{
    const auto conn = std::dynamic_pointer_cast<SvcSocket>(cmd->pSocket());
    if (!conn)
        return; // its connection failed meanwhile
    if (const std::shared_ptr<CmdBrokerI> stub = conn->stub.lock())
        std::static_pointer_cast<Broker>(stub)->onRespReady(cmd);
}

void SvcStub::setMaxIdleTime(std::uint32_t secs)
{
    m_broker->setMaxIdle(secs);
}

std::uint16_t SvcStub::port() const
{
    return m_broker->port();
}

} // namespace Ipc
