#include "foundation/inet/EmailRequest.h"

#include "foundation/log/Log.h"

#include <algorithm>

namespace Inet {

namespace {

// A line break inside a header value would start a header of its own.
std::string oneLine(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// SMTP lines end in CR LF; servers hardened against smuggling refuse a bare LF.
std::string crlfLines(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace

EmailRequest::EmailRequest(const EmailCfg& cfg, const std::string& subject, const std::string& body)
    : RequestI(cfg.smtpUrl()), m_sender(cfg.sender()),
      m_recipients(curl_slist_append(nullptr, cfg.recipient().c_str())), m_overSsl(cfg.overSsl()),
      m_enableAuth(cfg.enableAuth()), m_useDefaultCreds(cfg.useDefaultCreds()), m_user(cfg.user()),
      m_password(cfg.password())
{
    if (!m_recipients)
        throw Exc("Out of memory composing the email");
    m_message << "To: " << oneLine(cfg.recipient()) << "\r\n"
              << "From: " << oneLine(cfg.sender()) << "\r\n"
              << "Subject: " << oneLine(subject) << "\r\n"
              << "\r\n"
              << crlfLines(body) << "\r\n";
    m_messageLength = m_message.tellp();
}

EmailRequest::~EmailRequest() = default;

void EmailRequest::prepare(ThreadInet& t)
{
    RequestI::prepare(t);
    t.setOpt(CURLOPT_MAIL_FROM, m_sender.c_str());
    t.setOpt(CURLOPT_MAIL_RCPT, m_recipients.get());
    t.setOpt(CURLOPT_UPLOAD, 1L);
    t.setOpt(CURLOPT_READDATA, this);
    t.setOpt(CURLOPT_READFUNCTION, &curlReadCallback);
    if (m_overSsl)
        t.setOpt(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (m_enableAuth) {
        if (m_useDefaultCreds) {
            t.setOpt(CURLOPT_USERPWD, ":");
        } else {
            t.setOpt(CURLOPT_USERNAME, m_user.c_str());
            t.setOpt(CURLOPT_PASSWORD, m_password.c_str());
        }
    }
}

void EmailRequest::cleanup(ThreadInet& t)
{
    t.setOptUnchecked(CURLOPT_MAIL_FROM, nullptr);
    t.setOptUnchecked(CURLOPT_MAIL_RCPT, nullptr);
    t.setOptUnchecked(CURLOPT_UPLOAD, 0L);
    t.setOptUnchecked(CURLOPT_READDATA, nullptr);
    t.setOptUnchecked(CURLOPT_READFUNCTION, nullptr);
    t.setOptUnchecked(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    t.setOptUnchecked(CURLOPT_USERPWD, nullptr);
    RequestI::cleanup(t);
}

std::size_t EmailRequest::curlReadCallback(char* buffer, std::size_t size, std::size_t count, void* request)
{
    auto* self = static_cast<EmailRequest*>(request);
    const std::streamoff position = self->m_message.tellg();
    const auto amount = std::min<std::size_t>(static_cast<std::size_t>(self->m_messageLength - position), size * count);
    if (amount == 0)
        return 0;
    if (!self->m_message.read(buffer, static_cast<std::streamsize>(amount))) {
        Log::line(LogPriority::Error) << "Internet email call failed to read the input stream!";
        return CURL_READFUNC_ABORT;
    }
    return amount;
}

} // namespace Inet
