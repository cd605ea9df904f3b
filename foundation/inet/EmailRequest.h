#pragma once

#include "foundation/inet/EmailCfg.h"
#include "foundation/inet/RequestI.h"

#include <memory>
#include <sstream>
#include <string>

namespace Inet {

// The mail server refused the mail for good (a reply of 500 or more to the sender, a recipient,
// the login or the message): it goes nowhere until the mail settings change.
class MailRefused : public Exc {
public:
    using Exc::Exc;
};

// One ready message to the configured recipients over SMTP, on the calling thread's handle
// (which the caller has set up, normally in direct mode: see EmailNotify). Every recipient must
// be accepted, or nobody is sent the mail.
class EmailRequest : public RequestI {
public:
    EmailRequest(const EmailCfg& cfg, const std::string& subject, const std::string& body);
    ~EmailRequest() override;

    std::string reqType() const override { return "EMAIL"; }
    // The whole message as it goes on the wire.
    std::string message() const { return m_message.str(); }

protected:
    void prepare(ThreadInet& t) override;
    // Throws MailRefused when the mail server's last reply refused the mail for good.
    void execute(ThreadInet& t) override;
    void cleanup(ThreadInet& t) override;

private:
    struct SlistFree {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    static std::size_t curlReadCallback(char* buffer, std::size_t size, std::size_t count, void* request);

    std::string m_sender;
    std::unique_ptr<curl_slist, SlistFree> m_recipients;
    bool m_overSsl;
    bool m_enableAuth;
    bool m_useDefaultCreds;
    std::string m_user;
    std::string m_password;
    std::stringstream m_message;
    std::streamoff m_messageLength;
};

} // namespace Inet
