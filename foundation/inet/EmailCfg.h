#pragma once

#include <string>
#include <vector>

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

        bool operator==(const Fields& o) const = default;
    };
    // The configuration file's keys for the fields are the settings schema's. A host without a
    // scheme gains SMTP_PROT_PREF.
    explicit EmailCfg(Fields f);

    bool operator==(const EmailCfg& o) const = default;
    const Fields& fields() const { return m_f; }

    bool hasSmtpConfig() const { return m_f.smtpUrl.size() > SMTP_PROT_PREF.size(); }
    std::string dump() const;

    const std::string& smtpUrl() const { return m_f.smtpUrl; }
    const std::string& sender() const { return m_f.sender; }
    const std::string& recipient() const { return m_f.recipient; }
    // The addresses the recipient setting lists, separated by commas or semicolons, without
    // the blanks around them.
    std::vector<std::string> recipients() const;
    bool overSsl() const { return m_f.overSsl; }
    bool enableAuth() const { return m_f.enableAuth; }
    bool useDefaultCreds() const { return m_f.useDefaultCreds; }
    const std::string& user() const { return m_f.user; }
    const std::string& password() const { return m_f.password; }

private:
    Fields m_f;
};

} // namespace Inet
