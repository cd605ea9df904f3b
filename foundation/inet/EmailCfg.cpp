#include "foundation/inet/EmailCfg.h"

#include "foundation/NoCase.h"

#include <sstream>

namespace Inet {

const std::string EmailCfg::SMTP_PROT_PREF = "smtp://";

EmailCfg::EmailCfg(Fields f)
    : m_smtpUrl(std::move(f.smtpUrl)), m_sender(std::move(f.sender)), m_recipient(std::move(f.recipient)),
      m_overSsl(f.overSsl), m_enableAuth(f.enableAuth), m_useDefaultCreds(f.useDefaultCreds), m_user(std::move(f.user)),
      m_password(std::move(f.password))
{
    fix();
}

EmailCfg::EmailCfg(const json::Object& o) { deserialize(o); }

void EmailCfg::deserialize(const json::Object& o)
{
    m_smtpUrl = o.get("SmtpHost").strOrEmpty();
    m_sender = o.get("SmtpSender").strOrEmpty();
    m_recipient = o.get("SmtpRecipient").strOrEmpty();
    m_overSsl = o.get("SmtpOverSSL").isTrue();
    m_enableAuth = o.get("SmtpEnableAuth").isTrue();
    m_useDefaultCreds = o.get("SmtpUseDefaultCreds").isTrue();
    m_user = o.get("SmtpUser").strOrEmpty();
    m_password = o.get("SmtpPass").strOrEmpty();
    fix();
}

void EmailCfg::serialize(json::Object& o) const
{
    o.setUnlessDefault("SmtpHost", m_smtpUrl)
        .setUnlessDefault("SmtpSender", m_sender)
        .setUnlessDefault("SmtpRecipient", m_recipient)
        .setUnlessDefault("SmtpUser", m_user)
        .setUnlessDefault("SmtpPass", m_password)
        .setUnlessDefault("SmtpOverSSL", m_overSsl)
        .setUnlessDefault("SmtpEnableAuth", m_enableAuth)
        .setUnlessDefault("SmtpUseDefaultCreds", m_useDefaultCreds);
}

void EmailCfg::fix()
{
    if (!m_smtpUrl.empty() && !startsWithNoCase(m_smtpUrl, SMTP_PROT_PREF))
        m_smtpUrl.insert(0, SMTP_PROT_PREF);
}

std::string EmailCfg::dump() const
{
    if (!hasSmtpConfig())
        return "SMTP not configured\n";
    std::ostringstream out;
    out << "SMTP URL: " << m_smtpUrl << "\n"
        << "SMTP recipient: " << m_recipient << "\n"
        << "SMTP sender: " << m_sender << "\n"
        << (m_overSsl ? "Secure SMTP enabled\n" : "Secure SMTP not enabled\n")
        << (m_enableAuth ? "SMTP authentication enabled\n" : "SMTP authentication not enabled\n")
        << (m_useDefaultCreds ? "SMTP using default credentials\n" : "SMTP not using default credentials\n")
        << "SMTP user: " << m_user << "\n";
    return out.str();
}

} // namespace Inet
