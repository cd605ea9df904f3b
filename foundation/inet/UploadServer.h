#pragma once
// The upload server as its callers see it: the paths after a site URL, the JSON-RPC methods and
// the envelope every call travels in. Site URLs end in "/", so paths are appended directly.

#include "foundation/json/Json.h"

#include <string>

namespace Inet::UploadServer {

inline constexpr const char* JSONRPC_PATH = "publicinterface/jsonrpc"; // InetCfg::DEFAULT_URL_SUFFIX
inline constexpr const char* CONN_TEST_PATH = "publicinterface/conn_test";
inline constexpr const char* DIRECT_UPLOAD_PATH = "direct_upload/";

inline constexpr const char* GET_SESSION = "get_session";       // "key_id", "token"
inline constexpr const char* PROPFIND = "propfind";             // "uri"
inline constexpr const char* SESSION_STATE = "session_state";   // "id", "files", "upload_completed"
inline constexpr const char* END_SESSION = "end_session";       // "id", optional "discard"
inline constexpr const char* RECENT_UPLOADS = "recent_uploads"; // "account", "pstatus", optional "uploader_id"

// Who makes a call decides the name of its version member.
enum class Caller {
    Service,         // "json_rpc"
    RelayedForClient // "jsonrpc"
};

// {"json_rpc" or "jsonrpc": "2.0", "id": 1, "method": method, "params": params}, in this order.
json::Object rpcCall(const std::string& method, const json::Object& params, Caller caller = Caller::Service);

// "direct_upload/" + session + "/" + the percent-encoded file name: the PUT target of a file.
std::string directUploadPath(const std::string& sessionId, const std::string& fileName);
// "/direct_upload/" + session + "/" + the file name as it is: the "uri" of its "propfind".
std::string uploadStateUri(const std::string& sessionId, const std::string& fileName);

} // namespace Inet::UploadServer
