#include "foundation/encrypt/Base64.h"
#include "foundation/inet/EmailNotify.h"
#include "foundation/inet/EmailRequest.h"
#include "foundation/inet/HttpRequests.h"
#include "foundation/log/Log.h"
#include "tests/integration/inet/InetTest.h"

namespace inettest {
namespace {

using Inet::EmailCfg;
using Inet::EmailNotify;

struct Email : InetTest {
    Inet::InetCfg inet = noProxyCfg("http://127.0.0.1:1/");

    static json::Object envelope(const SmtpRecorder& smtp, int n) { return json::strToObject(smtp.envelope(n)); }
};

TEST_F(Email, PlainMessageHasExactlyTheHeadersAndBody)
{
    const SmtpRecorder smtp;
    const EmailCfg cfg({.smtpUrl = smtp.url(), .sender = "zuzi@example.com", .recipient = "ops@example.com"});
    const cvtest::LogMark log(Log::getLogFilePath());
    {
        EmailNotify notify(inet, cfg);
        notify.bodyStream() << "Upload of \"a.pdf\" failed.\nSecond line";
        notify.send();
    }
    ASSERT_EQ(smtp.messageCount(), 1);
    EXPECT_EQ(smtp.message(1), "To: ops@example.com\r\nFrom: zuzi@example.com\r\nSubject: Corvane Notification\r\n"
                               "\r\nUpload of \"a.pdf\" failed.\r\nSecond line\r\n");
    const json::Object env = envelope(smtp, 1);
    EXPECT_EQ(env.get("mail_from").asString(), "zuzi@example.com");
    EXPECT_EQ(env.get("rcpt_tos"), json::strToArray(R"(["ops@example.com"])"));
    EXPECT_FALSE(env.get("tls").asBool());
    EXPECT_TRUE(env.get("login").raw() && json_is_null(env.get("login").raw()));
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
    EXPECT_EQ(smtp.message(1), "To: ops@example.com\r\nFrom: zuzi@example.com\r\nSubject: Hi  Bcc: spy@example.com\r\n"
                               "\r\nbody\r\n");
}

TEST_F(Email, StartTlsRequired)
{
    const SmtpRecorder smtp(&ca());
    const EmailCfg secureCfg(
        {.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "to@example.com", .overSsl = true});
    EmailNotify secure(inet, secureCfg);
    secure.bodyStream() << "over TLS";
    secure.send();
    ASSERT_EQ(smtp.messageCount(), 1);
    EXPECT_TRUE(envelope(smtp, 1).get("tls").asBool());

    // A handle of the same purpose is kept, and with it the encrypted connection: start afresh.
    Inet::threadShutdown();
    const EmailCfg plainCfg({.smtpUrl = smtp.url(), .sender = "from@example.com", .recipient = "to@example.com"});
    EmailNotify plain(inet, plainCfg);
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
        EmailNotify notify(inet, cfg);
        notify.bodyStream() << "authenticated";
        if (std::string(password) == "wrong") {
            try {
                notify.send();
                ADD_FAILURE() << "a wrong password was accepted";
            } catch (const Inet::Exc& e) {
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
    EmailNotify notify(serverCfg, mailCfg);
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
            EmailNotify notify(inet, c.cfg);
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
        EmailNotify notify(inet, none);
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
        EmailNotify notify(serverCfg, mailCfg);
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
