#include "foundation/inet/InetCfg.h"

#include "foundation/NoCase.h"
#include "foundation/inet/UploadServer.h"

#include <sstream>

namespace Inet {

// Deployment values, set by the build (CVZ_DEFAULT_SITE, CVZ_DEFAULT_SITE2).
const std::string InetCfg::DEFAULT_SITE = CVZ_DEFAULT_SITE;
const std::string InetCfg::DEFAULT_SITE2 = CVZ_DEFAULT_SITE2;
const std::string InetCfg::DEFAULT_URL_SUFFIX = UploadServer::JSONRPC_PATH;

InetCfg::InetCfg(Fields f)
    : m_srvUrl(std::move(f.srvUrl)), m_srvUrl2(std::move(f.srvUrl2)), m_useProxy(f.useProxy),
      m_useDefaultProxy(f.useDefaultProxy), m_proxyUri(std::move(f.proxyUri)), m_authWithProxy(f.authWithProxy),
      m_useAccountCreds(f.useAccountCreds), m_proxyAuthMethod(proxyAuthMethodFromEnum(f.method)),
      m_proxyUser(std::move(f.proxyUser)), m_proxyPassword(std::move(f.proxyPassword)), m_agentTag(std::move(f.agentTag))
{
    fixUrls();
}

InetCfg::InetCfg(std::string agentTag)
    : m_srvUrl(DEFAULT_SITE), m_srvUrl2(DEFAULT_SITE2), m_useProxy(true), m_useDefaultProxy(true),
      m_authWithProxy(true), m_useAccountCreds(true), m_agentTag(std::move(agentTag))
{
}

InetCfg::InetCfg(const json::Object& o) { deserialize(o); }

void InetCfg::deserialize(const json::Object& o)
{
    m_srvUrl = o.get("SrvURL").strOrEmpty();
    m_srvUrl2 = o.get("SrvURL2").strOrEmpty();
    m_useProxy = o.get("UseProxy").isTrue();
    m_useDefaultProxy = o.get("UseDefaultProxy").isTrue();
    m_proxyUri = o.get("ProxyURI").strOrEmpty();
    m_authWithProxy = o.get("AuthenticateWithProxy").isTrue();
    m_useAccountCreds = o.get("UseAccountCredentials").isTrue();
    m_proxyAuthMethod = o.get("ProxyAuthenticationMethod").strOrEmpty();
    m_proxyUser = o.get("ProxyUserName").strOrEmpty();
    m_proxyPassword = o.get("ProxyPassword").strOrEmpty();
    fixUrls();
}

void InetCfg::serialize(json::Object& o) const
{
    // An empty site means the default as well.
    if (m_srvUrl != DEFAULT_SITE)
        o.setUnlessDefault("SrvURL", m_srvUrl);
    if (m_srvUrl2 != DEFAULT_SITE2)
        o.setUnlessDefault("SrvURL2", m_srvUrl2);
    o.setUnlessDefault("UseProxy", m_useProxy)
        .setUnlessDefault("UseDefaultProxy", m_useDefaultProxy)
        .setUnlessDefault("ProxyURI", m_proxyUri)
        .setUnlessDefault("AuthenticateWithProxy", m_authWithProxy)
        .setUnlessDefault("UseAccountCredentials", m_useAccountCreds)
        .setUnlessDefault("ProxyAuthenticationMethod", m_proxyAuthMethod)
        .setUnlessDefault("ProxyUserName", m_proxyUser)
        .setUnlessDefault("ProxyPassword", m_proxyPassword);
}

InetCfg::ProxyAuthMethod InetCfg::proxyAuthMethodEnum() const
{
    if (m_proxyAuthMethod.empty())
        return Auto;
    const auto& words = proxyAuthMethodsAsStrs();
    for (std::size_t i = 0; i < words.size(); ++i)
        if (equalsNoCase(m_proxyAuthMethod, words[i]))
            return static_cast<ProxyAuthMethod>(i);
    return Auto;
}

const std::string& InetCfg::proxyAuthMethodFromEnum(unsigned m)
{
    const auto& words = proxyAuthMethodsAsStrs();
    return m < words.size() ? words[m] : words[Auto];
}

const std::vector<std::string>& InetCfg::proxyAuthMethodsAsStrs()
{
    static const std::vector<std::string> words = {"Negotiate", "NTLM", "Digest", "Auto", "Basic"};
    return words;
}

std::string InetCfg::fixSiteUrl(std::string url, const std::string& defaultUrl)
{
    if (url.empty())
        return defaultUrl;
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://"))
        url.insert(0, "https://");
    if (url.back() != '/')
        url += '/';
    return url;
}

void InetCfg::fixUrls()
{
    m_srvUrl = fixSiteUrl(std::move(m_srvUrl), DEFAULT_SITE);
    m_srvUrl2 = fixSiteUrl(std::move(m_srvUrl2), DEFAULT_SITE2);
}

std::string InetCfg::dump() const
{
    std::ostringstream out;
    out << "Server URL 1: " << m_srvUrl << "\n"
        << "Server URL 2: " << m_srvUrl2 << "\n";
    if (!m_useProxy) {
        out << "Proxy disabled\n";
        return out.str();
    }
    out << "Proxy enabled\n";
    if (m_useDefaultProxy)
        out << "Using default proxy\n";
    else
        out << "Using proxy URL: " << m_proxyUri << "\n";
    if (!m_authWithProxy)
        out << "Not using proxy authentication\n";
    else if (m_useAccountCreds)
        out << "Using default proxy credentials\n";
    else
        out << "Proxy user name: " << m_proxyUser << "\n"
            << "Proxy authentication method: " << m_proxyAuthMethod << "\n";
    return out.str();
}

} // namespace Inet
