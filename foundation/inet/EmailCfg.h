#pragma once

#include "foundation/json/Json.h"

#include <string>

namespace Inet {

// The SMTP server, addresses and login used for notification mail.
class EmailCfg {
public:
    static const std::string SMTP_PROT_PREF;

    EmailCfg() = default;
    // Every setting by name; what is left out is empty or off, as in a stored configuration
    // (each member has an initializer, so that leaving it out of a designated list is no slip).
    struct Fields {
        std::string smtpUrl{};
        std::string sender{};
        std::string recipient{};
        bool overSsl = false;
        bool enableAuth = false;
        bool useDefaultCreds = false;
        std::string user{};
        std::string password{};
    };
    explicit EmailCfg(Fields f);
    explicit EmailCfg(const json::Object& o);

    // Lenient: missing or mistyped keys read as empty or false.
    void deserialize(const json::Object& o);
    // Sparse: only non-empty texts and set flags.
    void serialize(json::Object& o) const;

    bool operator==(const EmailCfg& o) const = default;

    bool hasSmtpConfig() const { return m_smtpUrl.size() > SMTP_PROT_PREF.size(); }
    std::string dump() const;

    const std::string& smtpUrl() const { return m_smtpUrl; }
    const std::string& sender() const { return m_sender; }
    const std::string& recipient() const { return m_recipient; }
    bool overSsl() const { return m_overSsl; }
    bool enableAuth() const { return m_enableAuth; }
    bool useDefaultCreds() const { return m_useDefaultCreds; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

private:
    void fix();

    std::string m_smtpUrl;
    std::string m_sender;
    std::string m_recipient;
    bool m_overSsl = false;
    bool m_enableAuth = false;
    bool m_useDefaultCreds = false;
    std::string m_user;
    std::string m_password;
};

} // namespace Inet
