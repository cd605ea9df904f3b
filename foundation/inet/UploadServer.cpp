/*
 * Builds the JSON-RPC envelope for a call, and a file's path on the upload server in two forms:
 * percent-encoded for the PUT target, and as given with a leading slash for the propfind uri.
 */
#include "foundation/inet/UploadServer.h"

#include "foundation/inet/UrlEncode.h"

namespace Inet::UploadServer {

json::Object rpcCall(const std::string& method, const json::Object& params, Caller caller)
{
    json::Object call;
    call.set(caller == Caller::Service ? "json_rpc" : "jsonrpc", "2.0")
        .set("id", 1)
        .set("method", method)
        .set("params", params);
    return call;
}

std::string directUploadPath(const std::string& sessionId, const std::string& fileName)
{
    return DIRECT_UPLOAD_PATH + sessionId + "/" + urlEncode(fileName);
}

std::string uploadStateUri(const std::string& sessionId, const std::string& fileName)
{
    return "/" + std::string(DIRECT_UPLOAD_PATH) + sessionId + "/" + fileName;
}

} // namespace Inet::UploadServer
