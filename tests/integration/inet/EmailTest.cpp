#include "foundation/encrypt/Base64.h"
#include "foundation/inet/EmailNotify.h"
#include "foundation/inet/EmailRequest.h"
#include "foundation/inet/HttpRequests.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "tests/integration/inet/InetTest.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>

namespace inettest {
namespace {

using Inet::EmailCfg;
using Inet::EmailNotify;

struct Email : InetTest {
    Inet::InetCfg inet = noProxyCfg("http://127.0.0.1:1/");
    const Inet::MailOrigin origin{"acme", 7};

    static json::Object envelope(const SmtpRecorder& smtp, int n) { return json::strToObject(smtp.envelope(n)); }
};

// A received message's header lines (name: value) and its body.
struct Received {
    std::vector<std::string> names;
    std::map<std::string, std::string> headers;
    std::string body;

    explicit Received(const std::string& message)
    {
        const std::size_t end = message.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << message;
        body = message.substr(end + 4);
        for (std::size_t at = 0; at < end;) {
            const std::size_t next = std::min(message.find("\r\n", at), end);
            const std::string line = message.substr(at, next - at);
            const std::size_t colon = line.find(": ");
            EXPECT_NE(colon, std::string::npos) << line;
            names.push_back(line.substr(0, colon));
            headers[names.back()] = line.substr(colon + 2);
            at = next + 2;
        }
    }
};

// The Date header of a moment as the C library writes it in UTC.
std::string utcDateHeader(std::time_t moment)
{
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

TEST_F(Email, MessageIdentifiesItselfAndTheNodeItCameFrom)
{
    const SmtpRecorder smtp;
    const EmailCfg cfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com", .recipient = "ops@example.com"});
    const cvtest::LogMark log(Log::getLogFilePath());
    const std::time_t before = std::time(nullptr);
    {
        EmailNotify notify(inet, cfg, origin);
        notify.bodyStream() << "Upload of \"a.pdf\" failed.\nSecond line";
        notify.send();
    }
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(smtp.messageCount(), 1);
    const Received mail(smtp.message(1));
    EXPECT_EQ(mail.names, (std::vector<std::string>{"Date", "From", "To", "Subject", "Message-ID", "MIME-Version",
                                                    "Content-Type", "Content-Transfer-Encoding"}));
    EXPECT_TRUE(std::regex_match(mail.headers.at("Date"),
                                 std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 20\d\d )"
                                            R"(\d\d:\d\d:\d\d \+0000)")))
        << mail.headers.at("Date");
    std::vector<std::string> momentsOfTheSend;
    for (std::time_t moment = before; moment <= after; ++moment)
        momentsOfTheSend.push_back(utcDateHeader(moment));
    EXPECT_NE(std::find(momentsOfTheSend.begin(), momentsOfTheSend.end(), mail.headers.at("Date")),
              momentsOfTheSend.end())
        << mail.headers.at("Date") << " is not " << momentsOfTheSend.front();
    EXPECT_TRUE(std::regex_match(mail.headers.at("Message-ID"), std::regex(R"(<[0-9a-f.]+@[A-Za-z0-9.-]+>)")))
        << mail.headers.at("Message-ID");
    EXPECT_EQ(mail.headers.at("From"), "zuzi@example.com");
    EXPECT_EQ(mail.headers.at("To"), "ops@example.com");
    EXPECT_EQ(mail.headers.at("Subject"), "Corvane Notification");
    EXPECT_EQ(mail.headers.at("MIME-Version"), "1.0");
    EXPECT_EQ(mail.headers.at("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(mail.body, "Upload of \"a.pdf\" failed.\r\nSecond line\r\n\r\n-- \r\nSent by the Corvane Zuzi service "
                         "on host \"" +
                             ProductPaths::hostName() + "\", account \"acme\", node 7.\r\n");
    const json::Object env = envelope(smtp, 1);
    EXPECT_EQ(env.get("mail_from").asString(), "zuzi@example.com");
    EXPECT_EQ(env.get("rcpt_tos"), json::strToArray(R"(["ops@example.com"])"));
    EXPECT_FALSE(env.get("tls").asBool());
    EXPECT_TRUE(env.get("login").isNull());
    EXPECT_NE(log.text().find("Notification email sent with body:\nUpload of \"a.pdf\" failed.\nSecond line\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(smtp.messageCount(), 1) << "destruction after send() sends nothing";
}

TEST_F(Email, HeaderValuesCannotStartHeadersOfTheirOwn)
{
    const SmtpRecorder smtp;
    const EmailCfg cfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com", .recipient = "ops@example.com"});
    Inet::ThreadInet::inst().init(inet, {.direct = true, .forceInit = true});
    Inet::EmailRequest mail(cfg, "Hi\r\nBcc: spy@example.com", "body");
    mail.make();
    const Received received(smtp.message(1));
    EXPECT_EQ(received.headers.at("Subject"), "Hi  Bcc: spy@example.com");
    EXPECT_EQ(received.headers.count("Bcc"), 0u);
    EXPECT_EQ(received.body, "body\r\n");

    // An address goes into a command line of its own.
    for (const EmailCfg& forged :
         {EmailCfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com", .recipient = "ops@example.com\r\nRSET"}),
          EmailCfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com\nRSET", .recipient = "ops@example.com"})})
        EXPECT_THROW(Inet::EmailRequest(forged, "Hi", "body"), Inet::Exc) << forged.sender() << forged.recipient();
    EXPECT_EQ(smtp.messageCount(), 1);
}

TEST_F(Email, EveryListedRecipientIsSentToOrNobodyIs)
{
    const SmtpRecorder smtp(nullptr, "", "nobody@example.com", "busy@example.com");
    const EmailCfg listed({.smtpUrl = smtp.url(),
                           .sender = "zuzi@example.com",
                           .recipient = " ops@example.com, boss@example.com;it@example.com ,"});
    EmailNotify notify(inet, listed, origin);
    notify.send();
    ASSERT_EQ(smtp.messageCount(), 1);
    EXPECT_EQ(envelope(smtp, 1).get("rcpt_tos"),
              json::strToArray(R"(["ops@example.com", "boss@example.com", "it@example.com"])"));
    EXPECT_EQ(Received(smtp.message(1)).headers.at("To"), "ops@example.com, boss@example.com, it@example.com");

    // A refusal for good (5xx) is told apart from one that may pass later (4xx) or no answer.
    struct Case {
        std::string recipient;
        bool refused;
    } cases[] = {
        {"ops@example.com, nobody@example.com", true}, {"ops@example.com, busy@example.com", false}, {" , ;", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient);
        const EmailCfg cfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com", .recipient = c.recipient});
        EmailNotify failing(inet, cfg, origin);
        try {
            failing.send();
            ADD_FAILURE() << "sent";
        } catch (const Inet::MailRefused& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("RCPT failed: 550"), std::string::npos) << e.what();
        } catch (const Inet::Exc& e) {
            EXPECT_FALSE(c.refused) << e.what();
        }
    }
    EXPECT_EQ(smtp.messageCount(), 1);
}

TEST_F(Email, StartTlsRequired)
{
    const SmtpRecorder smtp(&ca());
    const EmailCfg secureCfg(
        {.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "to@example.com", .overSsl = true});
    EmailNotify secure(inet, secureCfg, origin);
    secure.bodyStream() << "over TLS";
    secure.send();
    ASSERT_EQ(smtp.messageCount(), 1);
    EXPECT_TRUE(envelope(smtp, 1).get("tls").asBool());

    // A handle of the same purpose is kept, and with it the encrypted connection: start afresh.
    Inet::threadShutdown();
    const EmailCfg plainCfg({.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "to@example.com"});
    EmailNotify plain(inet, plainCfg, origin);
    plain.bodyStream() << "in clear";
    EXPECT_THROW(plain.send(), Inet::Exc) << "the server insists on STARTTLS";
    EXPECT_EQ(smtp.messageCount(), 1);
}

TEST_F(Email, AuthenticationWithUserAndPassword)
{
    const SmtpRecorder smtp(&ca(), "mailer:s3cret");
    for (const char* password : {"s3cret", "wrong"}) {
        const EmailCfg cfg({.smtpUrl = smtp.url(),
                            .sender = "from@example.com",
                            .recipient = "to@example.com",
                            .overSsl = true,
                            .enableAuth = true,
                            .user = "mailer",
                            .password = password});
        EmailNotify notify(inet, cfg, origin);
        notify.bodyStream() << "authenticated";
        if (std::string(password) == "wrong") {
            try {
                notify.send();
                ADD_FAILURE() << "a wrong password was accepted";
            } catch (const Inet::MailRefused& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Internet request error ( code 67 ) : Login denied", 0), 0u)
                    << e.what();
            }
            continue;
        }
        notify.send();
        ASSERT_EQ(smtp.messageCount(), 1);
        EXPECT_EQ(envelope(smtp, 1).get("login").asString(), "mailer");
    }
    EXPECT_EQ(smtp.messageCount(), 1);
}

TEST_F(Email, CredentialsNeverReachTheTrace)
{
    const RefServer server;
    const TinyProxy proxy("cvz", "proxy-pw-1");
    const SmtpRecorder smtp(&ca(), "mailer:mail-pw-2");
    g_LogVerbose = true;
    Inet::ThreadInet::g_curlDbgLog = true;
    const cvtest::LogMark log(Log::getLogFilePath());
    const Inet::InetCfg serverCfg =
        proxyCfg(server.site(), proxy.uri(), true, Inet::InetCfg::Basic, "cvz", "proxy-pw-1");
    initForServer(serverCfg);
    Inet::GetRequest get(server.site() + "publicinterface/conn_test");
    get.make();
    const EmailCfg mailCfg({.smtpUrl = smtp.url(),
                            .sender = "from@example.com",
                            .recipient = "to@example.com",
                            .overSsl = true,
                            .enableAuth = true,
                            .user = "mailer",
                            .password = "mail-pw-2"});
    EmailNotify notify(serverCfg, mailCfg, origin);
    notify.bodyStream() << "traced";
    notify.send();
    g_LogVerbose = false;
    Inet::ThreadInet::g_curlDbgLog = false;

    const std::string text = log.text();
    ASSERT_NE(text.find("Inet debug header out"), std::string::npos) << "tracing is on";
    EXPECT_NE(text.find("Proxy-Authorization: Basic ***"), std::string::npos) << text;
    EXPECT_NE(text.find("AUTH PLAIN"), std::string::npos) << text;
    auto b64 = [](const std::string& s) { return base64::encode(s.data(), s.size()); };
    for (const std::string& secret : {std::string("proxy-pw-1"), b64("cvz:proxy-pw-1"), std::string("mail-pw-2"),
                                      b64(std::string("\0mailer\0mail-pw-2", 17)), b64("mail-pw-2")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

TEST_F(Email, FailuresAtDestructionAreLoggedWithTheBody)
{
    const SmtpRecorder smtp(nullptr, "", "nobody@example.com");
    struct Case {
        EmailCfg cfg;
        std::string error;
    } cases[] = {
        {EmailCfg(), "Email notify failed to send message. SMTP server not configured\nEmail body:\nkeep me 0\n"},
        {EmailCfg({.smtpUrl = "smtp://", .sender = "b@x", .recipient = "a@x"}),
         "Email notify failed to send message. SMTP server not configured\nEmail body:\nkeep me 1\n"},
        {EmailCfg({.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "nobody@example.com"}),
         "Email notify failed to send message. Internet request error ( code "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const cvtest::LogMark log(Log::getLogFilePath());
        {
            EmailNotify notify(inet, c.cfg, origin);
            notify.bodyStream() << "keep me " << n++;
        }
        const std::string text = log.text();
        EXPECT_NE(text.find("ERR:" + c.error), std::string::npos) << text;
        EXPECT_NE(text.find("\nEmail body:\nkeep me " + std::to_string(n - 1) + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(smtp.messageCount(), 0);

    const cvtest::LogMark log(Log::getLogFilePath());
    {
        const EmailCfg none;
        EmailNotify notify(inet, none, origin);
        EXPECT_THROW(notify.send(), Inet::Exc);
    }
    EXPECT_EQ(log.text().find("Email notify failed"), std::string::npos) << "send() is the one attempt";
}

TEST_F(Email, ServerHandleIsBackAfterAMail)
{
    const RefServer server(&ca());
    const TinyProxy proxy;
    const SmtpRecorder smtp;
    const Inet::InetCfg serverCfg = proxyCfg(server.site(), proxy.uri());
    const EmailCfg mailCfg({.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "to@example.com"});
    g_LogVerbose = true;
    Inet::ThreadInet::g_curlDbgLog = true;
    initForServer(serverCfg);
    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    Inet::GetRequest first(server.site() + "publicinterface/conn_test");
    first.make();

    const cvtest::LogMark log(Log::getLogFilePath());
    {
        EmailNotify notify(serverCfg, mailCfg, origin);
        notify.bodyStream() << "between two server calls";
    }
    ASSERT_EQ(smtp.messageCount(), 1);
    EXPECT_TRUE(t.mode().forServer && !t.mode().direct);
    EXPECT_EQ(proxy.logText().find(":" + smtp.url().substr(smtp.url().rfind(':') + 1)), std::string::npos)
        << "the mail went past the proxy";

    server.clearLog();
    Inet::GetRequest second(server.site() + "publicinterface/conn_test");
    second.make();
    const std::string text = log.text();
    const auto afterMail = text.find("Notification email sent");
    ASSERT_NE(afterMail, std::string::npos);
    EXPECT_NE(text.find("TRACE:ThreadInet using proxy " + proxy.uri(), afterMail), std::string::npos) << text;
    EXPECT_NE(text.find("SSL re-using session ID", afterMail), std::string::npos)
        << "a new handle resumes the TLS session from the shared cache\n"
        << text;
    EXPECT_NE(proxy.logText().rfind("CONNECT 127.0.0.1:"), std::string::npos);
}

} // namespace
} // namespace inettest
