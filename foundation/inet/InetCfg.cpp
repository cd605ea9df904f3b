#include "foundation/inet/InetCfg.h"

#include "foundation/NoCase.h"
#include "foundation/inet/UploadServer.h"

#include <sstream>

namespace Inet {

// Deployment values, set by the build (CVZ_DEFAULT_SITE, CVZ_DEFAULT_SITE2).
const std::string InetCfg::DEFAULT_SITE = CVZ_DEFAULT_SITE;
const std::string InetCfg::DEFAULT_SITE2 = CVZ_DEFAULT_SITE2;
const std::string InetCfg::DEFAULT_URL_SUFFIX = UploadServer::JSONRPC_PATH;

InetCfg::InetCfg(Fields f) : m_f(std::move(f))
{
    m_f.srvUrl = fixSiteUrl(std::move(m_f.srvUrl), DEFAULT_SITE);
    m_f.srvUrl2 = fixSiteUrl(std::move(m_f.srvUrl2), DEFAULT_SITE2);
}

InetCfg::InetCfg(std::string agentTag)
    : m_f{.srvUrl = DEFAULT_SITE,
          .srvUrl2 = DEFAULT_SITE2,
          .useProxy = true,
          .useDefaultProxy = true,
          .authWithProxy = true,
          .useAccountCreds = true,
          .agentTag = std::move(agentTag)}
{
}

InetCfg::ProxyAuthMethod InetCfg::proxyAuthMethodEnum() const
{
    const auto& words = proxyAuthMethodsAsStrs();
    for (std::size_t i = 0; i < words.size(); ++i)
        if (equalsNoCase(m_f.proxyAuthMethod, words[i]))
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

std::string InetCfg::dump() const
{
    std::ostringstream out;
    out << "Server URL 1: " << m_f.srvUrl << "\n"
        << "Server URL 2: " << m_f.srvUrl2 << "\n";
    if (!m_f.useProxy) {
        out << "Proxy disabled\n";
        return out.str();
    }
    out << "Proxy enabled\n";
    if (m_f.useDefaultProxy)
        out << "Using default proxy\n";
    else
        out << "Using proxy URL: " << m_f.proxyUri << "\n";
    if (!m_f.authWithProxy)
        out << "Not using proxy authentication\n";
    else if (m_f.useAccountCreds)
        out << "Using default proxy credentials\n";
    else
        out << "Proxy user name: " << m_f.proxyUser << "\n"
            << "Proxy authentication method: " << m_f.proxyAuthMethod << "\n";
    return out.str();
}

} // namespace Inet
