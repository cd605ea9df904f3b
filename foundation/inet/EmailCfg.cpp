#include "foundation/inet/EmailCfg.h"

#include "foundation/NoCase.h"

#include <algorithm>
#include <sstream>

namespace Inet {

const std::string EmailCfg::SMTP_PROT_PREF = "smtp://";

EmailCfg::EmailCfg(Fields f) : m_f(std::move(f))
{
    if (!m_f.smtpUrl.empty() && !startsWithNoCase(m_f.smtpUrl, SMTP_PROT_PREF))
        m_f.smtpUrl.insert(0, SMTP_PROT_PREF);
}

std::vector<std::string> EmailCfg::recipients() const
{
    std::vector<std::string> addresses;
    std::string::size_type from = 0;
    while (from <= m_f.recipient.size()) {
        const std::string::size_type end = std::min(m_f.recipient.find_first_of(",;", from), m_f.recipient.size());
        const std::string::size_type first = m_f.recipient.find_first_not_of(" \t", from);
        if (first < end)
            addresses.push_back(
                m_f.recipient.substr(first, m_f.recipient.find_last_not_of(" \t", end - 1) + 1 - first));
        from = end + 1;
    }
    return addresses;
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
