// A configuration saved by a peer that was never sent the secrets keeps a saved secret only
// while it still goes where it went.
#include "service/ipc_listener/Secrets.h"

#include <gtest/gtest.h>

namespace {

// The saved configuration holds the proxy password, the SMTP password and a public key.
json::Object savedConfiguration()
{
    return json::strToObject(R"({"AccountId": "acct", "SpoolerId": 5, "KeyId": 7, "PublicKey": "key",
        "UseProxy": true, "ProxyURI": "http://proxy.test:3128", "AuthenticateWithProxy": true,
        "ProxyUserName": "pu", "ProxyPassword": "pxsecret",
        "SmtpHost": "smtp://mail.test", "SmtpUser": "su", "SmtpPass": "smtpsecret", "SmtpSender": "svc@test"})");
}

// Each case changes one key and gives the two passwords expected afterwards.
struct Change {
    const char* key;
    json::Value value;
    const char* proxyPassword; // kept, dropped ("") or the peer's own
    const char* smtpPassword;
};

TEST(Secrets, ASecretFollowsItsDestinationOnly)
{
    // The proxy password is dropped when UseProxy, UseDefaultProxy, ProxyURI or ProxyUserName
    // changes, but not when AuthenticateWithProxy does. The SMTP password is dropped when SmtpHost
    // or SmtpUser changes, but not for SmtpSender. A password the peer sends itself wins.
    const Change cases[] = {
        {"EnableLogging", true, "pxsecret", "smtpsecret"},
        {"SmtpSender", "other@test", "pxsecret", "smtpsecret"},
        {"AuthenticateWithProxy", false, "pxsecret", "smtpsecret"},
        {"UseProxy", false, "", "smtpsecret"},
        {"UseDefaultProxy", true, "", "smtpsecret"},
        {"ProxyURI", "http://elsewhere.test:3128", "", "smtpsecret"},
        {"ProxyUserName", "someone", "", "smtpsecret"},
        {"SmtpHost", "smtp://elsewhere.test", "pxsecret", ""},
        {"SmtpUser", "someone", "pxsecret", ""},
        {"ProxyPassword", "peers-own", "peers-own", "smtpsecret"},
    };
    const Settings saved(savedConfiguration());
    for (const Change& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case acts as a peer that got the configuration without its secrets, changed one key
        // and sent it back.
        json::Object received = withoutSecrets(saved).serialize();
        received.set(c.key, c.value);
        const json::Object result = withSavedSecrets(Settings(received), saved).serialize();
        EXPECT_EQ(result.get("ProxyPassword").strOrEmpty(), c.proxyPassword);
        EXPECT_EQ(result.get("SmtpPass").strOrEmpty(), c.smtpPassword);
        // The public key is restored in every case.
        EXPECT_EQ(result.get("PublicKey").strOrEmpty(), "key");
    }
}

TEST(Secrets, PeersWithoutSecretsAreSentNone)
{
    const json::Object sent = withoutSecrets(Settings(savedConfiguration())).serialize();
    for (const char* secret : {"ProxyPassword", "SmtpPass", "PublicKey"})
        EXPECT_TRUE(sent.get(secret).isAbsent()) << secret;
    // The proxy user name is not a secret and is still sent.
    EXPECT_EQ(sent.get("ProxyUserName").strOrEmpty(), "pu");
}

} // namespace
