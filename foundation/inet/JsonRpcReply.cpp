// Reading a JSON-RPC reply needs nothing of the transfer code, so it sits in a file of its own: a
// program linked with the static libraries (the command-line tool) takes it without libcurl.
#include "foundation/inet/RequestI.h"

namespace Inet {

const std::string RequestI::ERR_FLD_NAME = "error";

std::string RequestI::jRPCRespError(const json::Object& reply)
{
    const json::Value error = reply.get(ERR_FLD_NAME);
    if (error.isObject())
        return error.toText();
    return error.strOrEmpty();
}

} // namespace Inet
