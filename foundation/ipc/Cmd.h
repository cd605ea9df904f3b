#pragma once
// The command model: a command writes and reads its own bytes through a broker (the client's
// proxy or the service's stub) and is handed to a processor once a direction is complete.

#include "foundation/ipc/Socket.h"
#include "foundation/ipc/Timeouts.h"
#include "foundation/ipc/WireFormat.h"
#include "foundation/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Ipc {

class CmdI;
class PingPong;

class CmdBrokerI {
public:
    using Completion = std::function<void()>;
    virtual void onError(const std::shared_ptr<CmdI>& cmd) = 0;
    virtual void onOneDirectionDone(const std::shared_ptr<CmdI>& cmd) = 0;
    virtual void onDone(const std::shared_ptr<CmdI>& cmd) = 0;
    // Exactly `size` bytes; the completion runs on success only, failures reach the command's
    // onTransferError.
    virtual void sendRaw(const std::shared_ptr<CmdI>& cmd, const void* data, std::size_t size,
                         Completion completion) = 0;
    virtual void readRaw(const std::shared_ptr<CmdI>& cmd, void* data, std::size_t size, Completion completion) = 0;
    // Service: room for `size` more bytes of the request being read on the command's connection;
    // false when the memory kept for requests of its peer, or of all, is taken.
    virtual bool holdRequestBytes(const std::shared_ptr<CmdI>&, std::size_t) { return true; }
    // The request's text is parsed and gone: what was held for it is free again.
    virtual void releaseRequestBytes(const std::shared_ptr<CmdI>&) {}
    virtual ~CmdBrokerI() = default;
};

class CmdProcessorI {
public:
    virtual void cmdReady(const std::shared_ptr<CmdI>& cmd) = 0;
    virtual void cmdFailed(const std::shared_ptr<CmdI>& cmd, const std::string& text) = 0;
    virtual void process(PingPong&) {}
    virtual ~CmdProcessorI() = default;
};

// A command never keeps its processor alive: whoever owns the processor also owns the broker,
// and a strong reference here would tie the two into a cycle while commands are in flight.
class CmdI : public std::enable_shared_from_this<CmdI> {
public:
    static constexpr std::size_t TAG_BYTE_SZ = Wire::TAG_BYTE_SZ;
    static constexpr std::size_t SIZE_BYTE_SZ = Wire::SIZE_BYTE_SZ;

    virtual ~CmdI() = default;
    virtual std::string name() const = 0;
    virtual Timeouts::TimeoutId reqTimeoutId() const { return Timeouts::Default; }
    virtual void onTransferError(const std::string& text);
    // Bodiless request: complete as soon as the tag is through.
    virtual void sendReq();
    virtual void readReq();
    virtual void sendResp() = 0;
    virtual void readResp() = 0;
    virtual void accept(CmdProcessorI& processor) = 0;
    virtual bool sendNextReqAfterDone() const { return false; }
    // Service: the request was answered without reading all of it, so the connection ends once the
    // answer is out (what the client still sends cannot be told from a next request).
    virtual bool endsConnection() const { return false; }

    // Service: its peer may not run it, as its tag alone tells. Its request is then read no further
    // than its length: the handler answers `why`, and the body is passed over unread.
    void refuseUnread(std::string why) { m_unreadRefusal = std::move(why); }
    const std::string& unreadRefusal() const { return m_unreadRefusal; }
    // The bytes of a refused request's body, which the connection passes over before its next request.
    std::uint64_t unreadBytes() const { return m_unreadBytes; }

    std::uint8_t tag() const { return m_tag; }
    bool isTagged(std::uint8_t t) const { return m_tag == t; }
    std::int64_t tStart() const { return m_tStart; }
    bool hasProcessor() const { return !m_processor.expired(); }
    // Empty once the processor is gone.
    std::shared_ptr<CmdProcessorI> processor() const { return m_processor.lock(); }
    bool canTransmit() const { return m_broker != nullptr; }
    Socket& socket() const { return *m_socket; }
    const std::shared_ptr<Socket>& pSocket() const { return m_socket; }
    void init4Transfer(std::shared_ptr<Socket> socket, CmdBrokerI* broker);
    void uninitTransfer();

protected:
    CmdI(std::uint8_t tag, const std::shared_ptr<CmdProcessorI>& processor) : m_tag(tag), m_processor(processor) {}
    CmdI(const CmdI& o);
    CmdI& operator=(const CmdI&) = delete;
    CmdBrokerI* broker() const { return m_broker; }
    // Logs the failure when the connection is already gone; else returns the broker.
    CmdBrokerI* brokerOrReport();
    void setUnreadBytes(std::uint64_t n) { m_unreadBytes = n; }

private:
    std::string m_unreadRefusal;
    std::uint64_t m_unreadBytes = 0;
    std::uint8_t m_tag;
    std::shared_ptr<Socket> m_socket;
    std::int64_t m_tStart = 0;
    std::weak_ptr<CmdProcessorI> m_processor;
    CmdBrokerI* m_broker = nullptr;
};

// A command whose directions carry compact JSON texts, each after its 64-bit length.
class JsonCmdBase : public CmdI {
public:
    static const std::string FIELD_REQ;
    static const std::string FIELD_RESP;

    void sendReq() override;
    void readReq() override;
    void sendResp() override;
    void readResp() override;

protected:
    JsonCmdBase(std::uint8_t tag, const std::shared_ptr<CmdProcessorI>& processor) : CmdI(tag, processor) {}
    JsonCmdBase(const JsonCmdBase& o) : CmdI(o) {}

    virtual json::Object serializeReq() { return {}; }
    virtual void sendReqDone();
    virtual void deserializeReq(const json::Object&) {}
    virtual void readReqDone();
    virtual json::Object serializeResp() { return {}; }
    virtual void sendRespDone();
    virtual void deserializeResp(const json::Object&) {}
    virtual void readRespDone();

    // Keeps `self` and this command's transfer alive across one completion.
    std::shared_ptr<JsonCmdBase> selfJson() { return std::static_pointer_cast<JsonCmdBase>(shared_from_this()); }
    // Reads n bytes of text, the buffer growing as they arrive; then `done` runs and takeText()
    // hands the text over.
    void readText(std::uint64_t n, std::function<void()> done);
    std::string takeText() { return std::exchange(m_buf, {}); }
    // Sends the 64-bit length and the text in one write.
    void sendText(const std::string& text, std::function<void()> done);

private:
    enum class Direction { Request, Response };
    void sendJson(Direction d);
    void readJson(Direction d);
    void readTextPiece(std::function<void()> done);
    void jsonArrived(Direction d);

    Wire::LenBytes m_lenBytes{};
    std::uint64_t m_len = 0;
    std::string m_buf;
    std::optional<json::ShapeCheck> m_shape; // of the JSON text being read
};

// The liveness check: the tag byte alone, answered by the service's copy of the tag.
class PingPong : public CmdI {
public:
    static constexpr std::uint8_t TAG = 1;

    explicit PingPong(const std::shared_ptr<CmdProcessorI>& processor = {}) : CmdI(TAG, processor) {}

    std::string name() const override { return "Ping"; }
    Timeouts::TimeoutId reqTimeoutId() const override { return Timeouts::Ping; }
    void onTransferError(const std::string& text) override;
    void sendResp() override;
    void readResp() override;
    void accept(CmdProcessorI& processor) override { processor.process(*this); }
    bool sendNextReqAfterDone() const override { return true; }

    bool connIsAlive() const { return m_reply == TAG; }
    // Why the ping did not go through ("" when it did, or when the answer was merely wrong).
    const std::string& failure() const { return m_failure; }

private:
    std::uint8_t m_reply = 0;
    std::string m_failure;
};

} // namespace Ipc
