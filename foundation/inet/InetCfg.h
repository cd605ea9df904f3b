#pragma once

#include "foundation/json/Json.h"

#include <string>
#include <vector>

namespace Inet {

// How the upload server is reached: its two sites and the proxy in front of them.
class InetCfg {
public:
    // Indexes into proxyAuthMethodsAsStrs().
    enum ProxyAuthMethod { Negotiate = 0, NTLM = 1, Digest = 2, Auto = 3, Basic = 4 };

    static const std::string DEFAULT_SITE;
    static const std::string DEFAULT_SITE2;
    static const std::string DEFAULT_URL_SUFFIX;

    // Every setting by name; what is left out is empty or off, as in a stored configuration
    // (each member has an initializer, so that leaving it out of a designated list is no slip).
    struct Fields {
        std::string srvUrl{};
        std::string srvUrl2{};
        bool useProxy = false;
        std::string proxyUri{};
        bool useDefaultProxy = false;
        bool authWithProxy = false;
        bool useAccountCreds = false;
        ProxyAuthMethod method = Auto;
        std::string proxyUser{};
        std::string proxyPassword{};
        std::string agentTag{};
    };
    explicit InetCfg(Fields f);
    // Default sites, system proxy with the account's credentials.
    explicit InetCfg(std::string agentTag);
    explicit InetCfg(const json::Object& o);

    // Lenient: missing or mistyped keys read as empty or false. The agent tag is kept.
    void deserialize(const json::Object& o);
    // Sparse: writes only what differs from nothing (sites: from their defaults).
    void serialize(json::Object& o) const;

    bool operator==(const InetCfg& o) const = default;

    std::string srvSiteUrl(const std::string& path) const { return m_srvUrl + path; }
    std::string srvSite2Url(const std::string& path) const { return m_srvUrl2 + path; }
    std::string srvSiteUrlFor(bool secondary, const std::string& path) const
    {
        return secondary ? srvSite2Url(path) : srvSiteUrl(path);
    }

    ProxyAuthMethod proxyAuthMethodEnum() const;
    static const std::string& proxyAuthMethodFromEnum(unsigned m);
    static const std::vector<std::string>& proxyAuthMethodsAsStrs();

    // A site URL as it is stored: empty gives the default, a missing scheme gives https://,
    // and it always ends in "/" so paths can be appended directly.
    static std::string fixSiteUrl(std::string url, const std::string& defaultUrl);

    std::string dump() const;

    const std::string& srvUrl() const { return m_srvUrl; }
    const std::string& srvUrl2() const { return m_srvUrl2; }
    bool useProxy() const { return m_useProxy; }
    bool useDefaultProxy() const { return m_useDefaultProxy; }
    const std::string& proxyUri() const { return m_proxyUri; }
    bool authWithProxy() const { return m_authWithProxy; }
    bool useAccountCreds() const { return m_useAccountCreds; }
    const std::string& proxyAuthMethod() const { return m_proxyAuthMethod; }
    const std::string& proxyUser() const { return m_proxyUser; }
    const std::string& proxyPassword() const { return m_proxyPassword; }
    const std::string& agentTag() const { return m_agentTag; }

    void setSrvUrl(std::string url) { m_srvUrl = std::move(url); }
    void setSrvUrl2(std::string url) { m_srvUrl2 = std::move(url); }

private:
    void fixUrls();

    std::string m_srvUrl;
    std::string m_srvUrl2;
    bool m_useProxy = false;
    bool m_useDefaultProxy = false;
    std::string m_proxyUri;
    bool m_authWithProxy = false;
    bool m_useAccountCreds = false;
    std::string m_proxyAuthMethod;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    std::string m_agentTag;
};

} // namespace Inet
