#include "foundation/inet/EmailNotify.h"

#include "foundation/inet/EmailRequest.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"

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

} // namespace

EmailNotify::EmailNotify(const InetCfg& inetCfg, const EmailCfg& emailCfg, std::string subject)
    : m_inetCfg(&inetCfg), m_emailCfg(emailCfg), m_subject(std::move(subject))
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
    EmailRequest request(m_emailCfg, m_subject, m_body.str());
    if (m_abortCheck)
        request.abortWhen(m_abortCheck);
    request.make();
    Log::line(LogPriority::Notice) << "Notification email sent with body:\n" << m_body.str();
}

} // namespace Inet
