#include "foundation/ipc/Cmd.h"

#include "foundation/log/Log.h"

#include <algorithm>

namespace Ipc {

namespace {

// Trace lines show the start of a text only.
constexpr std::size_t TRACE_TEXT_SZ = 66;

std::string traceStart(const std::string& text) { return text.substr(0, std::min(text.size(), TRACE_TEXT_SZ)); }

} // namespace

const std::string JsonCmdBase::FIELD_REQ = "req";
const std::string JsonCmdBase::FIELD_RESP = "resp";

CmdI::CmdI(const CmdI& o)
    : std::enable_shared_from_this<CmdI>(o), m_unreadRefusal(o.m_unreadRefusal), m_unreadBytes(o.m_unreadBytes),
      m_tag(o.m_tag), m_socket(o.m_socket), m_tStart(o.m_tStart), m_processor(o.m_processor), m_broker(o.m_broker)
{
}

void CmdI::init4Transfer(std::shared_ptr<Socket> socket, CmdBrokerI* broker)
{
    m_socket = std::move(socket);
    m_broker = broker;
    m_tStart = nowSecs();
}

void CmdI::uninitTransfer()
{
    m_socket.reset();
    m_broker = nullptr;
}

CmdBrokerI* CmdI::brokerOrReport()
{
    if (m_broker == nullptr)
        onTransferError("IPC connection was reset");
    return m_broker;
}

void CmdI::onTransferError(const std::string& text)
{
    if (m_broker == nullptr) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Ipc " << name()
                                          << " ended with transfer failure, but no broker is available to notify "
                                             "(probably connection was reset). ";
        return;
    }
    try {
        const std::shared_ptr<CmdI> self = shared_from_this();
        m_broker->onError(self);
        if (const std::shared_ptr<CmdProcessorI> p = processor())
            p->cmdFailed(self, name() + " request failed. " + text);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Exception while reporting transfer error. " << e.what();
    }
}

void CmdI::sendReq()
{
    if (CmdBrokerI* b = brokerOrReport())
        b->onOneDirectionDone(shared_from_this());
}

void CmdI::readReq() { sendReq(); }

void JsonCmdBase::sendReq() { sendJson(Direction::Request); }
void JsonCmdBase::readReq() { readJson(Direction::Request); }
void JsonCmdBase::sendResp() { sendJson(Direction::Response); }
void JsonCmdBase::readResp() { readJson(Direction::Response); }

void JsonCmdBase::sendReqDone()
{
    if (CmdBrokerI* b = brokerOrReport())
        b->onOneDirectionDone(shared_from_this());
}

void JsonCmdBase::readReqDone() { sendReqDone(); }

void JsonCmdBase::sendRespDone()
{
    if (CmdBrokerI* b = brokerOrReport())
        b->onDone(shared_from_this());
}

void JsonCmdBase::readRespDone() { sendRespDone(); }

void JsonCmdBase::sendJson(Direction d)
{
    const bool req = d == Direction::Request;
    const std::string text = (req ? serializeReq() : serializeResp()).toText();
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Ipc cmd " << name()
                                      << (req ? " sending request contents " : " sending response contents ")
                                      << traceStart(text);
    auto self = selfJson();
    sendText(text, [self, req] {
        if (req)
            self->sendReqDone();
        else
            self->sendRespDone();
    });
}

void JsonCmdBase::sendText(const std::string& text, std::function<void()> done)
{
    const Wire::LenBytes len = Wire::encodeLen(text.size());
    m_buf.assign(reinterpret_cast<const char*>(len.data()), len.size());
    m_buf += text;
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = selfJson();
    b->sendRaw(self, m_buf.data(), m_buf.size(), [self, done = std::move(done)] {
        self->m_buf.clear();
        done();
    });
}

void JsonCmdBase::readJson(Direction d)
{
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = selfJson();
    b->readRaw(self, m_lenBytes.data(), m_lenBytes.size(), [self, d] {
        const std::uint64_t n = Wire::decodeLen(self->m_lenBytes);
        if (d == Direction::Request && (n < 1 || n > Wire::MAX_JSON_REQ_SZ)) {
            self->onTransferError("Invalid json request size" + std::to_string(n));
            return;
        }
        if (d == Direction::Response && (n < 1 || n > Wire::MAX_JSON_RESP_SZ)) {
            self->onTransferError("Invalid json response size " + std::to_string(n));
            return;
        }
        if (d == Direction::Request && !self->unreadRefusal().empty()) {
            // Refused from its tag: the body is passed over by the connection, never held here.
            self->setUnreadBytes(n);
            if (CmdBrokerI* b = self->brokerOrReport())
                b->onOneDirectionDone(self);
            return;
        }
        self->m_shape.emplace(
            d == Direction::Request
                ? json::PEER_TEXT_LIMITS
                : json::Limits{Wire::MAX_JSON_RESP_DEPTH, Wire::MAX_JSON_RESP_VALUES, Wire::MAX_JSON_RESP_SZ});
        self->readText(n, [self, d] { self->jsonArrived(d); });
    });
}

void JsonCmdBase::readText(std::uint64_t n, std::function<void()> done)
{
    m_len = n;
    m_buf.clear();
    readTextPiece(std::move(done));
}

void JsonCmdBase::readTextPiece(std::function<void()> done)
{
    if (m_buf.size() == m_len) {
        done();
        return;
    }
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    // The buffer grows as bytes arrive, never ahead of them.
    const std::size_t have = m_buf.size();
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(m_len - have, Wire::READ_PIECE_SZ));
    auto self = selfJson();
    if (!b->holdRequestBytes(self, piece)) {
        onTransferError("The memory kept for requests is taken: " + std::to_string(have) + " of " +
                        std::to_string(m_len) + " bytes read");
        return;
    }
    m_buf.resize(have + piece);
    b->readRaw(self, m_buf.data() + have, piece, [self, have, piece, done = std::move(done)]() mutable {
        if (self->m_shape) {
            try {
                self->m_shape->feed(self->m_buf.data() + have, piece);
            } catch (const std::exception& e) {
                std::string().swap(self->m_buf);
                self->onTransferError(e.what());
                return;
            }
        }
        self->readTextPiece(std::move(done));
    });
}

void JsonCmdBase::jsonArrived(Direction d)
{
    const bool req = d == Direction::Request;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Ipc cmd " << name()
                                      << (req ? " read request contents " : " read response contents ")
                                      << traceStart(m_buf);
    m_shape.reset();
    try {
        json::Object o = json::strToObject(m_buf);
        std::string().swap(m_buf);
        if (req)
            if (CmdBrokerI* b = broker())
                b->releaseRequestBytes(shared_from_this());
        if (req)
            deserializeReq(o);
        else
            deserializeResp(o);
    } catch (const std::exception& e) {
        std::string().swap(m_buf);
        onTransferError((req ? "Failed to deserialize request - " : "Failed to deserialize response - ") +
                        std::string(e.what()));
        return;
    }
    if (req)
        readReqDone();
    else
        readRespDone();
}

void PingPong::onTransferError(const std::string& text)
{
    m_failure = text;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Ipc Ping connection error! " << text;
    if (broker() == nullptr) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Ipc Ping ended with transfer failure, but no broker is available to "
                                             "notify (probably connection was reset). ";
        return;
    }
    try {
        const std::shared_ptr<CmdI> self = shared_from_this();
        broker()->onError(self);
        if (const std::shared_ptr<CmdProcessorI> p = processor())
            p->cmdReady(self);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Exception while reporting transfer error. " << e.what();
    }
}

void PingPong::sendResp()
{
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = std::static_pointer_cast<PingPong>(shared_from_this());
    static const std::uint8_t tag = TAG;
    b->sendRaw(self, &tag, 1, [self] {
        if (CmdBrokerI* b = self->brokerOrReport())
            b->onDone(self);
    });
}

void PingPong::readResp()
{
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = std::static_pointer_cast<PingPong>(shared_from_this());
    b->readRaw(self, &m_reply, 1, [self] {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Ipc " << self->name() << " request "
                << (self->connIsAlive() ? "ok - connection is alive" : " received invalid svc response");
        if (CmdBrokerI* b = self->brokerOrReport())
            b->onDone(self);
    });
}

} // namespace Ipc
