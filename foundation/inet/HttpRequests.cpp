#include "foundation/inet/HttpRequests.h"

namespace Inet {

void GetRequest::addArg(const std::pair<std::string, std::string>& arg)
{
    const ThreadInet& t = ThreadInet::inst();
    m_query += m_query.empty() ? '?' : '&';
    m_query += t.urlEncode(arg.first) + "=" + t.urlEncode(arg.second);
}

void GetRequest::prepare(ThreadInet& t)
{
    RequestI::prepare(t);
    m_url = m_baseUrl + m_query;
}

PostRequest::PostRequest(std::string url, const json::Object& body)
    : RequestI(std::move(url)), m_body(body.toText()), m_method(body.get("method").strOrEmpty())
{
    m_replyShapeLimits = json::PEER_TEXT_LIMITS;
}

void PostRequest::prepare(ThreadInet& t)
{
    RequestI::prepare(t);
    t.setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    t.setOpt(CURLOPT_POSTFIELDS, m_body.c_str());
    t.chkCurlRes(t.useHeaders(ThreadInet::Headers::Json));
}

void PostRequest::cleanup(ThreadInet& t)
{
    RequestI::cleanup(t);
    t.forgetPostData();
    (void)t.useHeaders(ThreadInet::Headers::Plain);
}

void PropFindRequest::prepare(ThreadInet& t)
{
    RequestI::prepare(t);
    t.setOpt(CURLOPT_CUSTOMREQUEST, "PROPFIND");
}

void PropFindRequest::cleanup(ThreadInet& t)
{
    RequestI::cleanup(t);
    t.setOpt(CURLOPT_CUSTOMREQUEST, nullptr);
}

} // namespace Inet
