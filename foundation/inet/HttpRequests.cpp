#include "foundation/inet/HttpRequests.h"

#include "foundation/inet/UrlEncode.h"

namespace Inet {

void GetRequest::addArg(const std::pair<std::string, std::string>& arg)
{
    m_query += m_query.empty() ? '?' : '&';
    m_query += urlEncode(arg.first) + "=" + urlEncode(arg.second);
}

void GetRequest::prepare(Transfer& transfer)
{
    RequestI::prepare(transfer);
    m_url = m_baseUrl + m_query;
}

PostRequest::PostRequest(std::string url, const json::Object& body)
    : RequestI(std::move(url)), m_body(body.toText()), m_method(body.get("method").strOrEmpty())
{
    m_replyShapeLimits = json::PEER_TEXT_LIMITS;
}

void PostRequest::prepare(Transfer& transfer)
{
    RequestI::prepare(transfer);
    transfer.method = Transfer::Method::Post;
    transfer.wholeBody = m_body;
    transfer.headers = HeaderSet::Json;
}

void PropFindRequest::prepare(Transfer& transfer)
{
    RequestI::prepare(transfer);
    transfer.method = Transfer::Method::PropFind;
}

} // namespace Inet
