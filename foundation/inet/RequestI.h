#pragma once

#include "foundation/NoCopy.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/json/Json.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <sstream>
#include <string>

namespace Inet {

// One call on the calling thread's transport: build it, make() it, read the body. A subclass says
// in prepare what its transfer sends and frees what it held for it in cleanup; execute may be
// overridden to repeat the transfer (see the file upload).
class RequestI : NoCopyAssignMove {
public:
    static const std::string ERR_FLD_NAME;
    // No reply of the server needs more (as decoded, after any gzip): a larger one fails the
    // call before it can fill the memory.
    static constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

    explicit RequestI(std::string url) : m_url(std::move(url)) {}
    virtual ~RequestI() = default;

    virtual std::string reqType() const = 0;
    // Shown in the trace line of the call.
    virtual std::string reqParams() const { return {}; }

    // Runs the request; any failure is an Inet::Exc. The body stays readable after a failure.
    void make();

    // Asked about once a second while the transfer runs (also while it waits for a silent
    // peer); true ends the transfer with the transport's aborted error.
    using AbortCheck = std::function<bool()>;
    void abortWhen(AbortCheck check) { m_abortCheck = std::move(check); }

    const std::string& url() const { return m_url; }
    std::istream& response() { return m_response; }
    std::string strResponse() const { return m_response.str(); }

    // The error of a JSON-RPC reply: an "error" object as JSON text, an "error" string as it
    // is, anything else empty (no error).
    static std::string jRPCRespError(const json::Object& reply);

protected:
    // Describes the transfer; the base sets its URL, where the reply goes and the abort check.
    virtual void prepare(Transfer& transfer);
    // Performs the transfer and accepts statuses 200 to 299.
    virtual void execute(ThreadInet& t, const Transfer& transfer);
    // Frees what prepare took for the transfer.
    virtual void cleanup() {}

    // What the abort check says now; false without one.
    bool abortRequested() const { return m_abortCheck && m_abortCheck(); }
    // What came of the last transfer made (none when it could not be set up).
    const TransferOutcome& lastOutcome() const { return m_outcome; }

    std::string m_url;
    std::stringstream m_response;
    std::size_t m_replyLimit = MAX_REPLY_BYTES;
    // Set by a request whose successful reply is JSON: it is checked as it arrives, and one out
    // of these limits ends the transfer.
    std::optional<json::Limits> m_replyShapeLimits;

private:
    // Keeps what arrives of the reply within its limits; false ends the transfer.
    bool takeReply(long status, const char* data, std::size_t bytes);

    AbortCheck m_abortCheck;
    TransferOutcome m_outcome;
    std::size_t m_replyBytes = 0; // of the current transfer
    bool m_replyTooLarge = false;
    std::optional<json::ShapeCheck> m_replyShape; // of the current transfer's successful reply
    std::string m_replyShapeError;
};

} // namespace Inet
