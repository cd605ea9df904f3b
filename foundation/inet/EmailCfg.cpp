#include "foundation/inet/EmailCfg.h"

#include "foundation/NoCase.h"

#include <sstream>

namespace Inet {

const std::string EmailCfg::SMTP_PROT_PREF = "smtp://";

EmailCfg::EmailCfg(Fields f) : m_f(std::move(f))
{
    if (!m_f.smtpUrl.empty() && !startsWithNoCase(m_f.smtpUrl, SMTP_PROT_PREF))
        m_f.smtpUrl.insert(0, SMTP_PROT_PREF);
}

std::string EmailCfg::dump() const
{
    if (!hasSmtpConfig())
        return "SMTP not configured\n";
    std::ostringstream out;
    out << "SMTP URL: " << m_f.smtpUrl << "\n"
        << "SMTP recipient: " << m_f.recipient << "\n"
        << "SMTP sender: " << m_f.sender << "\n"
        << (m_f.overSsl ? "Secure SMTP enabled\n" : "Secure SMTP not enabled\n")
        << (m_f.enableAuth ? "SMTP authentication enabled\n" : "SMTP authentication not enabled\n")
        << (m_f.useDefaultCreds ? "SMTP using default credentials\n" : "SMTP not using default credentials\n")
        << "SMTP user: " << m_f.user << "\n";
    return out.str();
}

} // namespace Inet
