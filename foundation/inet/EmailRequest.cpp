#include "foundation/inet/EmailRequest.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <random>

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

// The Date header (RFC 5322) in UTC, named in English whatever the locale.
std::string dateHeader(std::time_t now)
{
    static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", DAYS.at(utc.tm_wday), utc.tm_mday,
                  MONTHS.at(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// A Message-ID no other mail has: random, with the time and this host's name.
std::string messageId(std::time_t now)
{
    std::string host;
    for (char c : Platform::hostName())
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')
            host += c;
    std::random_device random;
    char unique[40];
    std::snprintf(unique, sizeof unique, "%08x%08x.%lld", random(), random(), static_cast<long long>(now));
    return std::string("<") + unique + "@" + (host.empty() ? "localhost" : host) + ">";
}

// An address goes into an SMTP command line of its own: a line break would add commands.
const std::string& commandSafe(const std::string& address, const char* what)
{
    if (std::any_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw Exc(std::string(what) + " " + logQuoted(address) + " is no mail address");
    return address;
}

std::string joined(const std::vector<std::string>& addresses)
{
    std::string text;
    for (const std::string& address : addresses)
        text += (text.empty() ? "" : ", ") + address;
    return text;
}

} // namespace

EmailRequest::EmailRequest(const EmailCfg& cfg, const std::string& subject, const std::string& body)
    : RequestI(cfg.smtpUrl()), m_sender(commandSafe(cfg.sender(), "SMTP sender")), m_overSsl(cfg.overSsl()),
      m_enableAuth(cfg.enableAuth()), m_useDefaultCreds(cfg.useDefaultCreds()), m_user(cfg.user()),
      m_password(cfg.password())
{
    const std::vector<std::string> recipients = cfg.recipients();
    if (recipients.empty())
        throw Exc("SMTP recipient not configured");
    for (const std::string& address : recipients) {
        curl_slist* list = curl_slist_append(m_recipients.get(), commandSafe(address, "SMTP recipient").c_str());
        if (!list)
            throw Exc("Out of memory composing the email");
        if (!m_recipients)
            m_recipients.reset(list);
    }
    const std::time_t now = std::time(nullptr);
    m_message << "Date: " << dateHeader(now) << "\r\n"
              << "From: " << oneLine(cfg.sender()) << "\r\n"
              << "To: " << oneLine(joined(recipients)) << "\r\n"
              << "Subject: " << oneLine(subject) << "\r\n"
              << "Message-ID: " << messageId(now) << "\r\n"
              << "MIME-Version: 1.0\r\n"
              << "Content-Type: text/plain; charset=UTF-8\r\n"
              << "Content-Transfer-Encoding: 8bit\r\n"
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

void EmailRequest::execute(ThreadInet& t)
{
    try {
        RequestI::execute(t);
    } catch (const Exc& e) {
        long reply = e.status();
        if (reply == 0 && curl_easy_getinfo(t.handle(), CURLINFO_RESPONSE_CODE, &reply) != CURLE_OK)
            throw;
        if (reply >= 500)
            throw MailRefused(e.what());
        throw;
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
