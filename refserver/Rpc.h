#pragma once
// The JSON-RPC 2.0 calls of the upload server, with every parameter and reply field that the
// service and the client rely on.

#include "Control.h"
#include "Json.h"
#include "Store.h"

#include <string>
#include <string_view>

namespace refsrv {

class Rpc {
public:
    Rpc(Store& store, Control& control) : m_store(store), m_control(control) {}

    struct Call {
        Json request;       // the parsed body, or null when it is not JSON
        std::string method; // empty when there is none
        Json error;         // a JSON-RPC error reply when the call cannot be dispatched
    };
    // Reads a request body; faults that depend on the method are looked up between the two steps.
    Call parse(std::string_view body) const;
    // The reply object for a parsed call: {"jsonrpc":"2.0","id":..,"result":..} or "error":{code,message}.
    Json handle(const Call& call, const RequestFacts& facts);

private:
    Json getSession(const json_t* params, const RequestFacts& facts);
    Json propfind(const json_t* params, const RequestFacts& facts);
    Json sessionState(const json_t* params, const RequestFacts& facts);
    Json endSession(const json_t* params);
    Json recentUploads(const json_t* params);

    Store& m_store;
    Control& m_control;
};

// JSON-RPC error codes: the standard ones and the server's own (-32000 and below).
namespace rpcerr {
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int UnknownKey = -32001;
constexpr int BadToken = -32002;
constexpr int WrongIdentity = -32003;
constexpr int StaleToken = -32004;
constexpr int UnknownSession = -32010;
constexpr int SessionClosed = -32011;
} // namespace rpcerr

} // namespace refsrv
