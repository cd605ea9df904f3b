#include "foundation/inet/EmailRequest.h"

#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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
    using namespace std::chrono;
    const sys_seconds instant{seconds(now)};
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss time(instant - day);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02lld +0000", DAYS.at(weekday(day).c_encoding()),
                  static_cast<unsigned>(date.day()), MONTHS.at(static_cast<unsigned>(date.month()) - 1),
                  static_cast<int>(date.year()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()), static_cast<long long>(time.seconds().count()));
    return text;
}

// A Message-ID no other mail has: random, with the time and this host's name.
std::string messageId(std::time_t now)
{
    std::string host;
    for (char c : ProductPaths::hostName())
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
    : RequestI(cfg.smtpUrl())
{
    m_envelope.sender = commandSafe(cfg.sender(), "SMTP sender");
    const std::vector<std::string> recipients = cfg.recipients();
    if (recipients.empty())
        throw Exc("SMTP recipient not configured");
    for (const std::string& address : recipients)
        m_envelope.recipients.push_back(commandSafe(address, "SMTP recipient"));
    m_envelope.overTls = cfg.overSsl();
    if (cfg.enableAuth())
        m_envelope.login =
            cfg.useDefaultCreds() ? MailEnvelope::Login::DefaultCredentials : MailEnvelope::Login::UserPassword;
    m_envelope.user = cfg.user();
    m_envelope.password = cfg.password();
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

void EmailRequest::prepare(Transfer& transfer)
{
    RequestI::prepare(transfer);
    transfer.method = Transfer::Method::Mail;
    transfer.mail = &m_envelope;
    transfer.readBody = [this](char* buffer, std::size_t length) { return readMessage(buffer, length); };
}

void EmailRequest::execute(ThreadInet& t, const Transfer& transfer)
{
    try {
        RequestI::execute(t, transfer);
    } catch (const Exc& e) {
        const long reply = e.status() != 0 ? e.status() : lastOutcome().status;
        if (reply >= 500)
            throw MailRefused(e.what());
        throw;
    }
}

std::optional<std::size_t> EmailRequest::readMessage(char* buffer, std::size_t length)
{
    const std::streamoff position = m_message.tellg();
    const auto amount = std::min<std::size_t>(static_cast<std::size_t>(m_messageLength - position), length);
    if (amount == 0)
        return std::size_t{0};
    if (!m_message.read(buffer, static_cast<std::streamsize>(amount))) {
        Log::line(LogPriority::Error) << "Internet email call failed to read the input stream!";
        return std::nullopt;
    }
    return amount;
}

} // namespace Inet
