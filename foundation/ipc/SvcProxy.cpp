#include "foundation/ipc/SvcProxy.h"

#include "foundation/ipc/LocalSocketFile.h"
#include "foundation/ipc/PeerUser.h"
#include "foundation/ipc/PoolRelease.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/threadpool/ThreadPool.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace Ipc {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::generic::stream_protocol;
using CmdPtr = std::shared_ptr<CmdI>;

namespace {

bool allDigits(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string unbracketed(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host.empty() ? std::string(SvcProxy::LOCALHOST) : host;
}

} // namespace

SvcProxy::HostPort::HostPort(std::string h, std::string p) : host(unbracketed(std::move(h))), port(std::move(p)) {}

SvcProxy::HostPort SvcProxy::HostPort::parse(const std::string& text, const std::string& defaultPort)
{
    const std::size_t colon = text.rfind(':');
    const bool bareV6 = !text.starts_with('[') && std::count(text.begin(), text.end(), ':') > 1;
    if (colon == std::string::npos || bareV6 || !allDigits(text.substr(colon + 1)))
        return HostPort(text, defaultPort);
    HostPort named(text.substr(0, colon), colon + 1 < text.size() ? text.substr(colon + 1) : defaultPort);
    named.portNamed = colon + 1 < text.size();
    return named;
}

std::string SvcProxy::HostPort::str() const
{
    if (host.empty())
        return {};
    // An IPv6 address keeps its brackets, so the text reads back as the same address and port.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// A time-out re-armed for every transfer step. Re-arming only moves the due time; the one pending
// wait of the timer notices a later due time when it fires and waits on, so a stream of short
// steps costs no cancelled waits.
struct Deadline {
    explicit Deadline(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    asio::steady_timer::time_point due = asio::steady_timer::time_point::max();
    bool waiting = false;
};

class SvcProxy::Broker : public CmdBrokerI, public std::enable_shared_from_this<SvcProxy::Broker> {
public:
    Broker(HostPort address, Timeouts timeouts, ConnectCmdFactory connectCmd)
        : m_pool(std::make_shared<ThreadPool>(1)), m_address(std::move(address)), m_timeouts(timeouts),
          m_resolver(m_pool->ioService()), m_sendTimer(m_pool->ioService()), m_readTimer(m_pool->ioService()),
          m_connectCmd(std::move(connectCmd))
    {
    }

    ThreadPool& pool() { return *m_pool; }
    const HostPort& address() const { return m_address; }
    const Timeouts& timeouts() const { return m_timeouts; }
    const ConnectCmdFactory& connectCmd() const { return m_connectCmd; }
    bool isLocalSvc() const { return m_localSvc; }
    std::string connectedTo() const
    {
        std::lock_guard lock(m_peerMutex);
        return m_connectedTo;
    }
    std::string localSocketFailure() const
    {
        std::lock_guard lock(m_peerMutex);
        return m_localSocketFailure;
    }
    bool stopping() const { return m_stopping; }

    void post(std::function<void(Broker&)> work)
    {
        // Weak: work that never runs (the thread already ended) must not keep the broker alive.
        asio::post(m_pool->ioService(), [weak = weak_from_this(), work = std::move(work)] {
            if (const auto self = weak.lock())
                work(*self);
        });
    }
    void queue(const CmdPtr& cmd);
    bool markStopping();
    void closeSocket();
    void cancelTimers();
    void setIdleBeforePing(std::chrono::seconds idle) { m_idleBeforePing = idle; }
    long handle() const { return m_socket ? m_socket->handle() : -1L; }

    void onError(const CmdPtr& cmd) override;
    void onOneDirectionDone(const CmdPtr& cmd) override;
    void onDone(const CmdPtr& cmd) override;
    void sendRaw(const CmdPtr& cmd, const void* data, std::size_t size, Completion completion) override;
    void readRaw(const CmdPtr& cmd, void* data, std::size_t size, Completion completion) override;

private:
    bool socketOpen() const { return m_socket && m_socket->sock.is_open(); }
    void sendNextCmd();
    void chkSendNext();
    bool chekConnectionIsAlive();
    void resolve();
    void connectLocal();
    void resolveTcp();
    void onConnected(const Stream::endpoint& ep);
    void onConnectFail(const boost::system::error_code& ec);
    void failQueued();
    void closeSocketHandle();
    void arm(Deadline& d, std::uint32_t secs);
    static void disarm(Deadline& d) { d.due = asio::steady_timer::time_point::max(); }
    void waitFor(Deadline& d);
    void onTimer(Deadline& d, const boost::system::error_code& ec);
    std::string errMsg(const boost::system::error_code& ec) const;
    std::uint32_t secsFor(const CmdI& cmd) const { return m_timeouts[cmd.reqTimeoutId()]; }
    // The completion of one transfer step: failures go to the command, success runs onSuccess
    // while the command still belongs to this connection.
    template <class Handler> auto transferDone(const CmdPtr& cmd, Handler&& onSuccess)
    {
        return [self = shared_from_this(), cmd,
                onSuccess = std::forward<Handler>(onSuccess)](const boost::system::error_code& ec, auto&&...) mutable {
            if (ec)
                cmd->onTransferError(self->errMsg(ec));
            else if (!cmd->canTransmit())
                cmd->onTransferError(self->errMsg({})); // the connection was closed meanwhile
            else
                onSuccess();
        };
    }

    std::shared_ptr<ThreadPool> m_pool; // first member: released last; sockets share it
    const HostPort m_address;
    const Timeouts m_timeouts;
    tcp::resolver m_resolver;
    std::shared_ptr<Socket> m_socket;
    Deadline m_sendTimer;
    Deadline m_readTimer;
    std::deque<CmdPtr> m_sendQueue;
    std::deque<CmdPtr> m_respQueue;
    std::int64_t m_lastActivity = 0;
    std::atomic<bool> m_localSvc{false};
    mutable std::mutex m_peerMutex;
    std::string m_connectedTo;        // guarded by m_peerMutex
    std::string m_localSocketFailure; // guarded by m_peerMutex
    const ConnectCmdFactory m_connectCmd;
    std::atomic<bool> m_stopping{false};
    bool m_closing = false;
    bool m_timedOut = false;
    bool m_connecting = false;
    bool m_draining = false; // failing every queued command at once (stopping)
    std::uint8_t m_tagByte = 0;
    std::chrono::seconds m_idleBeforePing = IDLE_BEFORE_PING;
};

void SvcProxy::Broker::queue(const CmdPtr& cmd)
{
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " queuing " << cmd->name() << " request";
    m_sendQueue.push_back(cmd);
    if (m_sendQueue.size() == 1)
        sendNextCmd();
}

void SvcProxy::Broker::chkSendNext()
{
    if (!m_sendQueue.empty())
        sendNextCmd();
    else
        disarm(m_sendTimer);
}

void SvcProxy::Broker::sendNextCmd()
{
    if (!chekConnectionIsAlive())
        return;
    const CmdPtr cmd = m_sendQueue.front();
    if (cmd->canTransmit())
        return; // already on its way
    cmd->init4Transfer(m_socket, this);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " sending " << cmd->name() << " request";
    arm(m_sendTimer, secsFor(*cmd));
    m_tagByte = cmd->tag();
    asio::async_write(m_socket->sock, asio::buffer(&m_tagByte, 1), transferDone(cmd, [cmd] { cmd->sendReq(); }));
}

bool SvcProxy::Broker::chekConnectionIsAlive()
{
    if (!socketOpen()) {
        if (m_stopping)
            failQueued();
        else if (!m_respQueue.empty())
            closeSocket();
        else
            resolve();
        return false;
    }
    if (std::chrono::seconds(nowSecs() - m_lastActivity) > m_idleBeforePing && !m_sendQueue.front()->canTransmit())
        m_sendQueue.push_front(std::make_shared<PingPong>());
    return true;
}

void SvcProxy::Broker::resolve()
{
    if (m_connecting)
        return;
    m_connecting = true;
    m_timedOut = false;
    m_socket = std::make_shared<Socket>(m_pool->ioService(), m_pool);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connecting to " << m_address.host << ":" << m_address.port;
    arm(m_sendTimer, m_timeouts[Timeouts::Connect]);
    {
        std::lock_guard lock(m_peerMutex);
        m_localSocketFailure.clear();
    }
    // A service on this machine is asked over its local socket, where the kernel tells it who we
    // are; over TCP when it has none (an older service, or one not yet started). A port the user
    // named is that port alone.
    if (m_address.host == LOCALHOST && !m_address.portNamed)
        connectLocal();
    else
        resolveTcp();
}

void SvcProxy::Broker::connectLocal()
{
    const Stream::endpoint local = localSocketEndpoint(ProductPaths::ipcSocketPath());
    m_socket->sock.async_connect(
        local, [self = shared_from_this(), socket = m_socket, local](const boost::system::error_code& ec) {
            if (socket != self->m_socket)
                return; // a later attempt took over
            if (!ec) {
                self->onConnected(local);
                return;
            }
            {
                std::lock_guard lock(self->m_peerMutex);
                self->m_localSocketFailure = ec.message();
            }
            boost::system::error_code ignored;
            socket->sock.close(ignored);
            self->resolveTcp();
        });
}

void SvcProxy::Broker::resolveTcp()
{
    m_resolver.async_resolve(
        m_address.host, m_address.port,
        [self = shared_from_this(), socket = m_socket](const boost::system::error_code& ec,
                                                       const tcp::resolver::results_type& results) {
            if (socket != self->m_socket)
                return; // a later attempt took over
            if (ec) {
                self->onConnectFail(ec);
                return;
            }
            self->arm(self->m_sendTimer, self->m_timeouts[Timeouts::Connect]);
            std::vector<Stream::endpoint> endpoints;
            for (const auto& entry : results)
                endpoints.emplace_back(entry.endpoint());
            asio::async_connect(socket->sock, endpoints,
                                [self, socket](const boost::system::error_code& cec, const Stream::endpoint& ep) {
                                    if (socket != self->m_socket)
                                        return;
                                    if (cec)
                                        self->onConnectFail(cec);
                                    else
                                        self->onConnected(ep);
                                });
        });
}

void SvcProxy::Broker::onConnected(const Stream::endpoint& ep)
{
    m_connecting = false;
    m_socket->noteOpened();
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " connected to " << m_address.host << ":"
                                      << m_address.port;
    const std::optional<tcp::endpoint> ip = tcpEndpoint(ep);
    m_localSvc = !ip || isLoopback(ip->address());
    {
        std::string peer = "the local socket " + ProductPaths::ipcSocketPath().string();
        if (ip) {
            const std::string address = ip->address().to_string();
            peer = (ip->address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(ip->port());
        }
        std::lock_guard lock(m_peerMutex);
        m_connectedTo = peer;
    }
    // A tag and its JSON leave in two writes: the second must not wait for the first's ACK.
    boost::system::error_code ignored;
    m_socket->sock.set_option(tcp::no_delay(true), ignored);
    m_socket->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored); // room for file chunks
    m_lastActivity = nowSecs();
    m_closing = false;
    if (const ConnectCmdFactory factory = connectCmd())
        if (CmdPtr first = factory())
            m_sendQueue.push_front(std::move(first));
    chkSendNext();
}

void SvcProxy::Broker::failQueued()
{
    const std::string text = errMsg({});
    Log::line(LogPriority::Warning) << "IpcProxy failed to connect to " << m_address.host << ":" << m_address.port
                                    << ". " << text;
    m_draining = true;
    while (!m_sendQueue.empty()) {
        const CmdPtr front = m_sendQueue.front();
        if (!front->canTransmit())
            front->init4Transfer(m_socket, this);
        front->onTransferError(text);
        if (!m_sendQueue.empty() && m_sendQueue.front() == front)
            m_sendQueue.pop_front();
    }
    m_draining = false;
}

void SvcProxy::Broker::onConnectFail(const boost::system::error_code& ec)
{
    m_connecting = false;
    m_closing = false;
    const std::string text = errMsg(ec);
    Log::line(LogPriority::Warning) << "IpcProxy failed to connect to " << m_address.host << ":" << m_address.port
                                    << ". " << text;
    if (m_sendQueue.empty())
        return;
    const CmdPtr front = m_sendQueue.front();
    if (!front->canTransmit())
        front->init4Transfer(m_socket, this);
    front->onTransferError(text);
}

void SvcProxy::Broker::sendRaw(const CmdPtr& cmd, const void* data, std::size_t size, Completion completion)
{
    arm(m_sendTimer, secsFor(*cmd));
    asio::async_write(cmd->socket().sock, asio::buffer(data, size), transferDone(cmd, std::move(completion)));
}

void SvcProxy::Broker::readRaw(const CmdPtr& cmd, void* data, std::size_t size, Completion completion)
{
    arm(m_readTimer, secsFor(*cmd));
    cmd->socket().readExactly(data, size, transferDone(cmd, std::move(completion)));
}

void SvcProxy::Broker::onOneDirectionDone(const CmdPtr& cmd)
{
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " sent " << cmd->name() << " request";
    if (!m_sendQueue.empty() && m_sendQueue.front() == cmd)
        m_sendQueue.pop_front();
    m_respQueue.push_back(cmd);
    if (m_respQueue.size() == 1) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "IpcProxy connection " << handle() << " reading response of " << cmd->name() << " request";
        cmd->readResp();
    }
    if (cmd->sendNextReqAfterDone())
        disarm(m_sendTimer);
    else
        chkSendNext();
}

void SvcProxy::Broker::onDone(const CmdPtr& cmd)
{
    m_lastActivity = nowSecs();
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " " << cmd->name()
                                      << " svc request replied for " << nowSecs() - cmd->tStart() << "s";
    if (!m_respQueue.empty() && m_respQueue.front() == cmd)
        m_respQueue.pop_front();
    if (cmd->sendNextReqAfterDone())
        chkSendNext();
    if (const std::shared_ptr<CmdProcessorI> p = cmd->processor())
        p->cmdReady(cmd);
    cmd->uninitTransfer();
    if (!m_respQueue.empty()) {
        const CmdPtr& next = m_respQueue.front();
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "IpcProxy connection " << handle() << " reading response of " << next->name() << " request";
        next->readResp();
    } else {
        disarm(m_readTimer);
    }
}

void SvcProxy::Broker::onError(const CmdPtr& cmd)
{
    const bool current = cmd->pSocket() == m_socket;
    cmd->uninitTransfer();
    if (!m_sendQueue.empty() && m_sendQueue.front() == cmd)
        m_sendQueue.pop_front();
    else if (!m_respQueue.empty() && m_respQueue.front() == cmd)
        m_respQueue.pop_front();
    if (m_draining)
        return;
    // A command of an earlier connection must not close the one that replaced it.
    if (current && !m_closing)
        closeSocket();
    else if (!m_closing)
        chkSendNext();
}

void SvcProxy::Broker::closeSocket()
{
    if (m_closing)
        return;
    m_closing = true;
    closeSocketHandle();
    while (!m_respQueue.empty()) {
        const CmdPtr front = m_respQueue.front();
        if (front->canTransmit())
            front->onTransferError(errMsg({}));
        if (!m_respQueue.empty() && m_respQueue.front() == front)
            m_respQueue.pop_front();
    }
    // A request still being written fails through its own pending write and carries on from there.
    if (m_sendQueue.empty() || !m_sendQueue.front()->canTransmit())
        chkSendNext();
}

void SvcProxy::Broker::closeSocketHandle()
{
    if (!socketOpen())
        return;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcProxy connection " << handle() << " closing";
    boost::system::error_code ec;
    m_socket->sock.shutdown(asio::socket_base::shutdown_both, ec);
    ec.clear();
    m_socket->sock.close(ec);
    if (ec)
        Log::line(LogPriority::Warning) << "IpcProxy error while closing socket connection: " << ec.message();
}

void SvcProxy::Broker::arm(Deadline& d, std::uint32_t secs)
{
    d.due = asio::steady_timer::clock_type::now() + std::chrono::seconds(secs);
    if (!d.waiting || d.timer.expiry() > d.due)
        waitFor(d);
}

void SvcProxy::Broker::waitFor(Deadline& d)
{
    d.timer.expires_at(d.due); // a wait pending until later ends as cancelled
    d.waiting = true;
    d.timer.async_wait([self = shared_from_this(), &d](const boost::system::error_code& ec) { self->onTimer(d, ec); });
}

void SvcProxy::Broker::onTimer(Deadline& d, const boost::system::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return; // replaced by an earlier due time, or stopping
    d.waiting = false;
    if (d.due == asio::steady_timer::time_point::max())
        return; // disarmed meanwhile
    const auto now = asio::steady_timer::clock_type::now();
    if (d.due > now) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "IpcProxy connection " << handle() << " timeout triggered, but it has not expired yet. Remaining "
                << std::chrono::duration_cast<std::chrono::milliseconds>(d.due - now).count() << "msecs";
        waitFor(d);
        return;
    }
    disarm(d);
    Log::line(LogPriority::Warning) << "IpcProxy connection " << handle() << " timeout detected.Closing it forcefully.";
    m_timedOut = true;
    m_resolver.cancel();
    if (socketOpen()) {
        closeSocketHandle(); // the pending transfer fails and reports
    } else if (m_connecting && m_socket) {
        boost::system::error_code ignored;
        m_socket->sock.close(ignored);
    }
}

std::string SvcProxy::Broker::errMsg(const boost::system::error_code& ec) const
{
    std::string text = ec ? "IPC error " + ec.message() : std::string();
    const auto add = [&text](const char* part) {
        if (!text.empty())
            text += ". Also ";
        text += part;
    };
    if (m_timedOut)
        add("IPC operation timed out");
    if (m_stopping)
        add("IPC client is stopping");
    return text.empty() ? "IPC connection was reset" : text;
}

bool SvcProxy::Broker::markStopping()
{
    if (!m_pool->releaseWork())
        return false;
    m_stopping = true;
    return true;
}

void SvcProxy::Broker::cancelTimers()
{
    for (Deadline* d : {&m_sendTimer, &m_readTimer}) {
        disarm(*d);
        d->timer.cancel();
    }
    m_resolver.cancel();
}

SvcProxy::SvcProxy(HostPort address, Timeouts timeouts, ConnectCmdFactory connectCmd)
    : m_broker(std::make_shared<Broker>(std::move(address), timeouts, std::move(connectCmd)))
{
}

SvcProxy::SvcProxy(const std::string& host, const std::string& port, Timeouts timeouts)
    : SvcProxy(HostPort(host, port), timeouts)
{
}

SvcProxy::~SvcProxy()
{
    disconnect(false);
    // Closing first: a pending read (a stream of test lines) must not keep the thread waiting.
    m_broker->post([](Broker& b) {
        b.closeSocket();
        b.cancelTimers();
    });
    joinOrHandOff(std::move(m_broker));
}

void SvcProxy::sendCmd(std::shared_ptr<CmdI> cmd)
{
    m_broker->post([cmd = std::move(cmd)](Broker& b) { b.queue(cmd); });
}

void SvcProxy::disconnect(bool force)
{
    if (!m_broker->markStopping())
        return;
    m_broker->post([force](Broker& b) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "IpcProxy closing connection " << b.handle() << (force ? " forcefully" : " gracefully");
        if (force)
            b.closeSocket();
    });
}

void SvcProxy::resetConnection()
{
    m_broker->post([](Broker& b) { b.closeSocket(); });
}

bool SvcProxy::isLocalSvc() const { return m_broker->isLocalSvc(); }
std::string SvcProxy::connectedTo() const { return m_broker->connectedTo(); }
std::string SvcProxy::localSocketFailure() const { return m_broker->localSocketFailure(); }
const Timeouts& SvcProxy::timeouts() const { return m_broker->timeouts(); }
bool SvcProxy::stopping() const { return m_broker->stopping(); }

std::unique_ptr<SvcProxy> SvcProxy::newProxy() const
{
    return std::make_unique<SvcProxy>(m_broker->address(), m_broker->timeouts(), m_broker->connectCmd());
}

void SvcProxy::setIdleBeforePing(std::chrono::seconds idle)
{
    m_broker->post([idle](Broker& b) { b.setIdleBeforePing(idle); });
}

} // namespace Ipc
