#include "foundation/inet/EmailNotify.h"

#include "foundation/inet/EmailRequest.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

namespace Inet {

namespace {

// Puts the thread's handle back in the mode it had before the mail.
class RevertInit : NoCopyAssignMove {
public:
    RevertInit(const InetCfg& cfg, InitMode previous) : m_cfg(cfg), m_previous(previous) {}
    ~RevertInit()
    {
        if (!m_previous.forServer && !m_previous.direct)
            return;
        try {
            ThreadInet::inst().init(m_cfg, m_previous);
        } catch (const std::exception&) {
            Log::line(LogPriority::Error) << "Emailer failed to revert Internet back to original settings! Ignored.";
        }
    }

private:
    const InetCfg& m_cfg;
    InitMode m_previous;
};

std::string signature(const MailOrigin& origin)
{
    std::string text = "\r\n\r\n-- \r\nSent by the Corvane Zuzi service on host " + logQuoted(ProductPaths::hostName());
    if (!origin.account.empty())
        text += ", account " + logQuoted(origin.account);
    if (origin.node != 0)
        text += ", node " + std::to_string(origin.node);
    return text + ".";
}

} // namespace

EmailNotify::EmailNotify(const InetCfg& inetCfg, const EmailCfg& emailCfg, MailOrigin origin, std::string subject)
    : m_inetCfg(&inetCfg), m_emailCfg(emailCfg), m_origin(std::move(origin)), m_subject(std::move(subject))
{
}

EmailNotify::~EmailNotify()
{
    if (!m_inetCfg)
        return;
    try {
        send();
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Email notify failed to send message. " << e.what() << "\nEmail body:\n"
                                      << m_body.str();
    } catch (...) {
        Log::line(LogPriority::Error) << "Email notify failed to send message (unknown error).\nEmail body:\n"
                                      << m_body.str();
    }
}

void EmailNotify::send()
{
    if (!m_emailCfg.hasSmtpConfig()) {
        m_inetCfg = nullptr;
        throw Exc("SMTP server not configured");
    }
    const InetCfg& inetCfg = *m_inetCfg;
    m_inetCfg = nullptr;
    const RevertInit revert(inetCfg, ThreadInet::inst().init(inetCfg, {.forServer = false, .direct = true}));
    EmailRequest request(m_emailCfg, m_subject, m_body.str() + signature(m_origin));
    if (m_abortCheck)
        request.abortWhen(m_abortCheck);
    request.make();
    Log::line(LogPriority::Notice) << "Notification email sent with body:\n" << m_body.str();
}

} // namespace Inet
