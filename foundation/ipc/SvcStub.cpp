// Listening, accepting and stopping; the stub's handle.
#include "foundation/ipc/SvcStub.h"

#include "foundation/ipc/PeerUser.h"
#include "foundation/ipc/PoolRelease.h"
#include "foundation/ipc/SvcStubBroker.h"
#include "foundation/log/Log.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

namespace Ipc {

namespace asio = boost::asio;
using asio::ip::tcp;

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
    const Stream::endpoint ep = localSocketEndpoint(path);
    slot->acceptor.open(ep.protocol());
    // Everyone may connect: the kernel names each client's user, and its rights follow from that.
    boost::system::error_code ec;
    withOpenCreationMode([&] { slot->acceptor.bind(ep, ec); });
    if (ec)
        throw boost::system::system_error(ec, "binding " + path.string());
    slot->acceptor.listen();
    if (const std::optional<SocketFileId> bound = socketFileAt(path)) {
        slot->localSocket = path;
        slot->socketFile = *bound;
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
            Log::line(LogPriority::Warning)
                << "IpcStub failed to open IPv6 listener (OS error: " << e.code().value() << "), falling back to IPv4";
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
            Log::line(LogPriority::Error)
                << "IpcStub failed to open the local socket " << listen.localSocket << ": " << e.what();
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
    slot.acceptor.async_accept(
        conn->sock, asio::bind_executor(m_acceptStrand,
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
    conn->setPeer(identifyPeer(conn->sock));
    if (const std::optional<std::string> refusal = admit(conn)) {
        m_refusedLines.line(LogPriority::Warning)
            << "IpcStub refused connection from " << conn->peer().address << ": " << *refusal;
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
        if (!slot->localSocket.empty())
            removeSocketFileIfStill(slot->localSocket, slot->socketFile);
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

bool SvcStub::signalStop(Stop how) { return m_broker->signalStop(how); }

bool SvcStub::finished() const { return m_broker->finished(); }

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

void SvcStub::setMaxIdleTime(std::uint32_t secs) { m_broker->setMaxIdle(secs); }

std::uint16_t SvcStub::port() const { return m_broker->port(); }

} // namespace Ipc
