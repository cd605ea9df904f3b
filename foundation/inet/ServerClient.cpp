#include "foundation/inet/ServerClient.h"

#include "foundation/encrypt/RandomBool.h"
#include "foundation/inet/HttpRequests.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/log/Log.h"

namespace Inet {

void ServerClient::startAtRandomSite()
{
    m_site = randomBool() ? Site::Secondary : Site::Primary;
    m_moved = false;
}

bool ServerClient::moveToOtherSite()
{
    if (m_moved)
        return false;
    m_site = m_site == Site::Primary ? Site::Secondary : Site::Primary;
    m_moved = true;
    return true;
}

void ServerClient::stickTo(Site site, const InetCfg& cfg)
{
    m_site = site;
    m_siteUrl = cfg.srvSiteUrlFor(site == Site::Secondary, "");
}

void ServerClient::make(RequestI& request) const
{
    m_setup(request);
    request.make();
}

json::Object ServerClient::call(const std::string& method, const json::Object& params) const
{
    PostRequest request(url(UploadServer::JSONRPC_PATH), UploadServer::rpcCall(method, params));
    make(request);
    json::Object reply;
    request.response() >> reply;
    return reply;
}

std::string ServerClient::testConnection() const
{
    GetRequest request(url(UploadServer::CONN_TEST_PATH));
    make(request);
    return request.strResponse();
}

json::Object ServerClient::postToEitherSite(const json::Object& body, const InetCfg& cfg)
{
    startAtRandomSite();
    do {
        stickTo(cfg);
        const std::string target = url(InetCfg::DEFAULT_URL_SUFFIX);
        try {
            PostRequest request(target, body);
            make(request);
            // An empty answer is no answer: the other site may have one.
            const std::string text = request.strResponse();
            json::Object reply = json::strToObject(text.data(), text.size());
            if (reply.size() != 0)
                return reply;
        } catch (const std::runtime_error& e) {
            Log::line(LogPriority::Warning) << "Server RPC call to \"" << target << "\" failed with: " << e.what();
        }
    } while (moveToOtherSite());
    return {};
}

} // namespace Inet
