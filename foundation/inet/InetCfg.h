#pragma once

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
    // The configuration file's keys for them are the settings schema's.
    struct Fields {
        std::string srvUrl{};
        std::string srvUrl2{};
        bool useProxy = false;
        std::string proxyUri{};
        bool useDefaultProxy = false;
        bool authWithProxy = false;
        bool useAccountCreds = false;
        std::string proxyAuthMethod{}; // as written: one of proxyAuthMethodsAsStrs() in any case; else Auto
        std::string proxyUser{};
        std::string proxyPassword{};
        std::string agentTag{};

        bool operator==(const Fields& o) const = default;
    };
    // The sites are normalised (fixSiteUrl).
    explicit InetCfg(Fields f);
    // Default sites, system proxy with the account's credentials.
    explicit InetCfg(std::string agentTag);

    bool operator==(const InetCfg& o) const = default;
    const Fields& fields() const { return m_f; }

    std::string srvSiteUrl(const std::string& path) const { return m_f.srvUrl + path; }
    std::string srvSite2Url(const std::string& path) const { return m_f.srvUrl2 + path; }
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

    const std::string& srvUrl() const { return m_f.srvUrl; }
    const std::string& srvUrl2() const { return m_f.srvUrl2; }
    bool useProxy() const { return m_f.useProxy; }
    bool useDefaultProxy() const { return m_f.useDefaultProxy; }
    const std::string& proxyUri() const { return m_f.proxyUri; }
    bool authWithProxy() const { return m_f.authWithProxy; }
    bool useAccountCreds() const { return m_f.useAccountCreds; }
    const std::string& proxyAuthMethod() const { return m_f.proxyAuthMethod; }
    const std::string& proxyUser() const { return m_f.proxyUser; }
    const std::string& proxyPassword() const { return m_f.proxyPassword; }
    const std::string& agentTag() const { return m_f.agentTag; }

private:
    Fields m_f;
};

} // namespace Inet
