#pragma once

#include "foundation/NoCopy.h"
#include "foundation/inet/EmailCfg.h"
#include "foundation/inet/InetCfg.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace Inet {

// Where a mail comes from, as its last line names it with the host: a fleet's mails alike but
// for that line.
struct MailOrigin {
    std::string account;
    std::int64_t node = 0;
};

// Collects the body of a notification and mails it once: on send(), or at the latest when the
// notifier is destroyed (then failures are logged together with the body, never thrown).
// The mail goes out on the calling thread's handle in direct mode; the handle is set back to
// the mode it had afterwards. Both configurations must outlive the notifier.
class EmailNotify : NoCopyAssignMove {
public:
    static constexpr const char* DEFAULT_SUBJECT = "Corvane Notification";

    EmailNotify(const InetCfg& inetCfg, const EmailCfg& emailCfg, MailOrigin origin,
                std::string subject = DEFAULT_SUBJECT);
    ~EmailNotify();

    std::ostream& bodyStream() { return m_body; }
    // Ends the transfer when the check says so (see RequestI::abortWhen).
    void abortWhen(std::function<bool()> check) { m_abortCheck = std::move(check); }
    // Sends now; throws Inet::Exc. Call it at most once.
    void send();

private:
    const InetCfg* m_inetCfg; // cleared once sent
    const EmailCfg& m_emailCfg;
    std::ostringstream m_body;
    MailOrigin m_origin;
    std::string m_subject;
    std::function<bool()> m_abortCheck;
};

} // namespace Inet
