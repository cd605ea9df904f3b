#pragma once

#include "foundation/inet/EmailCfg.h"
#include "foundation/inet/RequestI.h"

#include <optional>
#include <sstream>
#include <string>

namespace Inet {

// The mail server refused the mail for good (a reply of 500 or more to the sender, a recipient,
// the login or the message): it goes nowhere until the mail settings change.
class MailRefused : public Exc {
public:
    using Exc::Exc;
};

// One ready message to the configured recipients over SMTP, on the calling thread's transport
// (which the caller has set up, normally in direct mode: see EmailNotify). Every recipient must
// be accepted, or nobody is sent the mail.
class EmailRequest : public RequestI {
public:
    EmailRequest(const EmailCfg& cfg, const std::string& subject, const std::string& body);

    std::string reqType() const override { return "EMAIL"; }
    // The whole message as it goes on the wire.
    std::string message() const { return m_message.str(); }

protected:
    void prepare(Transfer& transfer) override;
    // Throws MailRefused when the mail server's last reply refused the mail for good.
    void execute(ThreadInet& t, const Transfer& transfer) override;

private:
    std::optional<std::size_t> readMessage(char* buffer, std::size_t length);

    MailEnvelope m_envelope;
    std::stringstream m_message;
    std::streamoff m_messageLength;
};

} // namespace Inet
