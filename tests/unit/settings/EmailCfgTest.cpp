#include "foundation/inet/EmailCfg.h"
#include "common/settings/Settings.h"
#include "common/settings/SettingsSchema.h"

#include <gtest/gtest.h>

namespace {

using Inet::EmailCfg;

// The mail settings as a configuration file gives them, and as it is written.
EmailCfg read(const json::Object& o) { return Settings(o).emailCfg(); }
json::Object written(const EmailCfg& cfg)
{
    Settings::Fields f;
    f.email = cfg.fields();
    json::Object all = SettingsSchema::write(f), mail;
    for (const char* key : {"SmtpHost", "SmtpSender", "SmtpRecipient", "SmtpOverSSL", "SmtpEnableAuth",
                            "SmtpUseDefaultCreds", "SmtpUser", "SmtpPass"})
        if (!all.get(key).isAbsent())
            mail.set(key, all.get(key));
    return mail;
}

TEST(EmailCfg, SmtpUrlGainsSchemeOnlyWhenMissing)
{
    struct Case {
        const char* host;
        const char* url;
        bool configured;
    } cases[] = {
        {"", "", false},
        {"mail.example.com:2525", "smtp://mail.example.com:2525", true},
        {"SMTP://Mail.Example.com", "SMTP://Mail.Example.com", true},
        {"smtp://", "smtp://", false},
        {"smtp://x", "smtp://x", true},
    };
    for (const auto& c : cases) {
        json::Object o;
        o.set("SmtpHost", c.host);
        const EmailCfg fromJson = read(o);
        const EmailCfg fromFields({.smtpUrl = c.host, .sender = "from@x", .recipient = "to@x"});
        EXPECT_EQ(fromJson.smtpUrl(), c.url) << c.host;
        EXPECT_EQ(fromFields.smtpUrl(), c.url) << c.host;
        EXPECT_EQ(fromJson.hasSmtpConfig(), c.configured) << c.host;
    }
}

TEST(EmailCfg, FieldConstructorTakesRecipientBeforeSender)
{
    const EmailCfg cfg({.smtpUrl = "h",
                        .sender = "from@x",
                        .recipient = "to@x",
                        .overSsl = true,
                        .enableAuth = true,
                        .user = "u",
                        .password = "p"});
    EXPECT_EQ(cfg.recipient(), "to@x");
    EXPECT_EQ(cfg.sender(), "from@x");
}

TEST(EmailCfg, LenientReadingAndSparseWriting)
{
    const EmailCfg odd =
        read(json::strToObject(R"({"SmtpHost":5,"SmtpOverSSL":"yes","SmtpEnableAuth":true,"SmtpUser":"u"})"));
    EXPECT_EQ(odd, EmailCfg({.enableAuth = true, .user = "u"}));

    EXPECT_EQ(written(EmailCfg()).size(), 0u);

    const EmailCfg::Fields fields{.smtpUrl = "mail:25",
                                  .sender = "from@x",
                                  .recipient = "to@x",
                                  .overSsl = true,
                                  .enableAuth = true,
                                  .useDefaultCreds = true,
                                  .user = "u",
                                  .password = "p"};
    const EmailCfg full(fields);
    EXPECT_EQ(written(full),
              json::strToObject(R"({"SmtpHost":"smtp://mail:25","SmtpRecipient":"to@x","SmtpSender":"from@x",
        "SmtpOverSSL":true,"SmtpEnableAuth":true,"SmtpUseDefaultCreds":true,"SmtpUser":"u","SmtpPass":"p"})"));
    EXPECT_EQ(read(written(full)), full);
    EmailCfg::Fields otherPassword = fields;
    otherPassword.password = "P";
    EXPECT_NE(read(written(full)), EmailCfg(otherPassword));
}

TEST(EmailCfg, Dump)
{
    EXPECT_EQ(EmailCfg().dump(), "SMTP not configured\n");
    EXPECT_EQ(EmailCfg({.smtpUrl = "smtp://",
                        .sender = "b",
                        .recipient = "a",
                        .overSsl = true,
                        .enableAuth = true,
                        .useDefaultCreds = true,
                        .user = "u",
                        .password = "p"})
                  .dump(),
              "SMTP not configured\n");
    EXPECT_EQ(EmailCfg({.smtpUrl = "mail",
                        .sender = "from@x",
                        .recipient = "to@x",
                        .overSsl = true,
                        .useDefaultCreds = true,
                        .user = "u",
                        .password = "secret"})
                  .dump(),
              "SMTP URL: smtp://mail\nSMTP recipient: to@x\nSMTP sender: from@x\nSecure SMTP enabled\n"
              "SMTP authentication not enabled\nSMTP using default credentials\nSMTP user: u\n");
    EXPECT_EQ(EmailCfg({.smtpUrl = "mail",
                        .sender = "from@x",
                        .recipient = "to@x",
                        .enableAuth = true,
                        .user = "u",
                        .password = "secret"})
                  .dump(),
              "SMTP URL: smtp://mail\nSMTP recipient: to@x\nSMTP sender: from@x\nSecure SMTP not enabled\n"
              "SMTP authentication enabled\nSMTP not using default credentials\nSMTP user: u\n");
}

} // namespace
