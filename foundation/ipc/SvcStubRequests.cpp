// Reading each connection's requests and sending the answers back in request order.
#include "foundation/ipc/SvcStubBroker.h"

#include "foundation/log/Log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace Ipc {

namespace asio = boost::asio;

namespace {

// Between requests a connection may stay idle (up to the configured idle time); once a request has
// begun, each of its reads must end in time, so a client that stops sending, or sends a byte now
// and then, holds no connection for long. A large read (file content) gets time for its size.
constexpr std::chrono::seconds READ_STEP_TIME{10};
constexpr std::size_t MIN_READ_RATE = 64 * 1024; // bytes per second
// The body of a refused request is passed over in pieces of this size.
constexpr std::size_t SKIP_PIECE_SZ = 64 * 1024;
// A client may send requests ahead of reading their answers. Once this many are read and not yet
// answered, the next one is read only when an answer has gone out: a client that sends and never
// reads holds a few answers of the service's memory, not one for each byte it sends.
constexpr std::size_t MAX_ANSWERS_OWED = 32;

std::chrono::seconds readStepTime(std::size_t size)
{
    return READ_STEP_TIME + std::chrono::seconds(size / MIN_READ_RATE);
}

} // namespace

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
    conn->readExactly(conn->skipBuf.data(), piece,
                      [self = shared_from_this(), conn, piece](const boost::system::error_code& ec) {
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
                Log::line(LogPriority::Trace)
                    << "IpcStub connection " << conn->handle() << " receiving " << cmd->name() << " request";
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
    conn->readStepTimer.async_wait(
        [self = shared_from_this(), conn, step, allowed](const boost::system::error_code& ec) {
            if (ec || conn->readStep != step)
                return;
            self->m_slowLines.line(LogPriority::Warning)
                << "IpcStub closing connection " << conn->handle() << " of " << conn->peer().who()
                << ": a request did not arrive within " << allowed.count() << " seconds";
            self->closeSocket(conn);
        });
}

void SvcStub::Broker::readRaw(const std::shared_ptr<CmdI>& cmd, void* data, std::size_t size, Completion completion)
{
    ConnPtr conn = connOf(*cmd);
    asio::dispatch(conn->strand(), [self = shared_from_this(), cmd, conn, data, size,
                                    completion = std::move(completion)]() mutable {
        self->armReadStep(conn, size);
        conn->readExactly(data, size,
                          [cmd, conn, completion = std::move(completion)](const boost::system::error_code& ec) {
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
        asio::async_write(
            conn->sock, asio::buffer(data, size),
            [cmd, conn, completion = std::move(completion)](const boost::system::error_code& ec, std::size_t) {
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
    bool readNext = !cmd->endsConnection();
    {
        std::lock_guard lock(m_queueMutex);
        m_replyQueue.push_back(cmd);
        m_processing.insert(cmd.get());
        conn->readingRequest = false;
        if (++conn->answersOwed >= MAX_ANSWERS_OWED && readNext) {
            conn->readingHeld = true;
            readNext = false;
        }
    }
    releaseRequestBytes(cmd);
    // On the strand, where the next request is read: the body of a refused request comes first.
    asio::dispatch(conn->strand(), [conn, unread = cmd->unreadBytes()] { conn->unreadBody = unread; });
    if (readNext)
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
    bool readHeldRequest = false;
    {
        std::lock_guard lock(m_queueMutex);
        const auto it = std::find(m_replyQueue.begin(), m_replyQueue.end(), cmd);
        if (it != m_replyQueue.end()) {
            m_replyQueue.erase(it);
            if (const ConnPtr conn = connOf(*cmd)) {
                --conn->answersOwed;
                readHeldRequest = std::exchange(conn->readingHeld, false);
            }
        }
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
    else if (readHeldRequest)
        readNextCmd(conn);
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
                --conn->answersOwed;
            } else {
                ++it;
            }
        }
    }
    for (const auto& cmd : waiting)
        cmd->onTransferError(text);
    socketFailed(conn, text, ending);
}

} // namespace Ipc
