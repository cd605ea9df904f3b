#include "foundation/inet/InetCfg.h"
#include "common/settings/SettingsSchema.h"

#include <gtest/gtest.h>

namespace {

using Inet::InetCfg;

json::Object obj(const std::string& text) { return json::strToObject(text); }

// The sites and proxy as a configuration file (or a relayed call) gives them.
InetCfg read(const std::string& text) { return InetCfg(SettingsSchema::readConnection(obj(text))); }
json::Object written(const InetCfg& cfg) { return SettingsSchema::writeConnection(cfg.fields()); }

TEST(InetCfg, SiteUrlsAreNormalisedOnReading)
{
    struct Case {
        const char* json;
        std::string url1;
        std::string url2;
    } cases[] = {
        {R"({})", InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2},
        {R"({"SrvURL":"", "SrvURL2":17})", InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2},
        {R"({"SrvURL":"upload.example.com/cv"})", "https://upload.example.com/cv/", InetCfg::DEFAULT_SITE2},
        {R"({"SrvURL":"HTTP://Example.com"})", "HTTP://Example.com/", InetCfg::DEFAULT_SITE2},
        {R"({"SrvURL2":"hTTps://b.example/x/"})", InetCfg::DEFAULT_SITE, "hTTps://b.example/x/"},
        {R"({"SrvURL2":"ftp://b.example"})", InetCfg::DEFAULT_SITE, "https://ftp://b.example/"},
    };
    for (const auto& c : cases) {
        const InetCfg cfg = read(c.json);
        EXPECT_EQ(cfg.srvUrl(), c.url1) << c.json;
        EXPECT_EQ(cfg.srvUrl2(), c.url2) << c.json;
    }
}

TEST(InetCfg, DefaultSitesAreHttpsAndJoinPathsDirectly)
{
    for (const auto& site : {InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2}) {
        EXPECT_TRUE(site.starts_with("https://")) << site;
        EXPECT_TRUE(site.ends_with("/")) << site;
    }
    const InetCfg cfg = read(R"({"SrvURL":"a.example","SrvURL2":"http://b.example/"})");
    EXPECT_EQ(cfg.srvSiteUrlFor(false, InetCfg::DEFAULT_URL_SUFFIX), "https://a.example/publicinterface/jsonrpc");
    EXPECT_EQ(cfg.srvSiteUrlFor(true, "publicinterface/conn_test"), "http://b.example/publicinterface/conn_test");
}

TEST(InetCfg, FlagsReadOnlyJsonTrue)
{
    const InetCfg cfg = read(R"({"UseProxy":"true","UseDefaultProxy":1,"AuthenticateWithProxy":true,
                                 "UseAccountCredentials":null,"ProxyURI":["x"],"ProxyUserName":"u"})");
    EXPECT_FALSE(cfg.useProxy());
    EXPECT_FALSE(cfg.useDefaultProxy());
    EXPECT_TRUE(cfg.authWithProxy());
    EXPECT_FALSE(cfg.useAccountCreds());
    EXPECT_EQ(cfg.proxyUri(), "");
    EXPECT_EQ(cfg.proxyUser(), "u");
}

TEST(InetCfg, AgentTagAloneTakesTheSystemProxyWithTheAccountsCredentials)
{
    const InetCfg cfg("1.2.3");
    EXPECT_EQ(cfg.srvUrl(), InetCfg::DEFAULT_SITE);
    EXPECT_TRUE(cfg.useProxy() && cfg.useDefaultProxy() && cfg.authWithProxy() && cfg.useAccountCreds());
    EXPECT_EQ(cfg.proxyAuthMethod(), "");
    EXPECT_EQ(cfg.agentTag(), "1.2.3");
    EXPECT_FALSE(read(R"({"SrvURL":"x.example"})").useProxy()) << "a missing flag clears it";
}

TEST(InetCfg, SerializesSparsely)
{
    EXPECT_EQ(written(read("{}")).size(), 0u);
    EXPECT_EQ(written(InetCfg("7")), obj(R"({"UseProxy":true,"UseDefaultProxy":true,
                                             "AuthenticateWithProxy":true,"UseAccountCredentials":true})"));

    const InetCfg full({.srvUrl = "https://a.example/",
                        .srvUrl2 = "b.example",
                        .useProxy = true,
                        .proxyUri = "http://proxy:3128",
                        .authWithProxy = true,
                        .proxyAuthMethod = "Digest",
                        .proxyUser = "user",
                        .proxyPassword = "p:w",
                        .agentTag = "9"});
    EXPECT_EQ(written(full), obj(R"({"SrvURL":"https://a.example/","SrvURL2":"https://b.example/","UseProxy":true,
                               "ProxyURI":"http://proxy:3128","AuthenticateWithProxy":true,
                               "ProxyAuthenticationMethod":"Digest","ProxyUserName":"user","ProxyPassword":"p:w"})"));
    const InetCfg back(SettingsSchema::readConnection(written(full)));
    EXPECT_NE(back, full) << "the agent tag is never written";
    InetCfg::Fields tagged = back.fields();
    tagged.agentTag = "9";
    EXPECT_EQ(InetCfg(tagged), full);
}

TEST(InetCfg, ProxyAuthMethodWords)
{
    struct Case {
        const char* word;
        InetCfg::ProxyAuthMethod method;
    } cases[] = {{"", InetCfg::Auto},         {"ntlm", InetCfg::NTLM},   {"Negotiate", InetCfg::Negotiate},
                 {"DIGEST", InetCfg::Digest}, {"basic", InetCfg::Basic}, {"Kerberos", InetCfg::Auto},
                 {"NTLMv2", InetCfg::Auto}};
    for (const auto& c : cases) {
        const InetCfg cfg = read(std::string(R"({"ProxyAuthenticationMethod":")") + c.word + "\"}");
        EXPECT_EQ(cfg.proxyAuthMethodEnum(), c.method) << c.word;
    }
    EXPECT_EQ(InetCfg::proxyAuthMethodsAsStrs(),
              (std::vector<std::string>{"Negotiate", "NTLM", "Digest", "Auto", "Basic"}));
    EXPECT_EQ(InetCfg::proxyAuthMethodFromEnum(7), "Auto");
    EXPECT_EQ(InetCfg::proxyAuthMethodFromEnum(InetCfg::Basic), "Basic");
}

TEST(InetCfg, EqualityCoversEveryFieldIncludingAgentTag)
{
    const InetCfg::Fields fields{.srvUrl = "a.example",
                                 .srvUrl2 = "b.example",
                                 .useProxy = true,
                                 .proxyUri = "p",
                                 .authWithProxy = true,
                                 .proxyAuthMethod = "Basic",
                                 .proxyUser = "u",
                                 .proxyPassword = "pw",
                                 .agentTag = "1"};
    const InetCfg a(fields);
    InetCfg b = a;
    EXPECT_EQ(a, b);
    InetCfg::Fields otherTag = fields;
    otherTag.agentTag = "2";
    EXPECT_NE(a, InetCfg(otherTag));
    InetCfg::Fields otherPassword = fields;
    otherPassword.proxyPassword = "PW";
    EXPECT_NE(a, InetCfg(otherPassword));
    InetCfg::Fields otherSite = fields;
    otherSite.srvUrl2 = "c.example";
    EXPECT_NE(a, InetCfg(otherSite));
}

TEST(InetCfg, DumpShowsProxyChoicesButNeverThePassword)
{
    struct Case {
        InetCfg cfg;
        std::string tail;
    } cases[] = {
        {InetCfg({.srvUrl = "a",
                  .srvUrl2 = "b",
                  .proxyUri = "p",
                  .useDefaultProxy = true,
                  .authWithProxy = true,
                  .useAccountCreds = true,
                  .proxyUser = "u",
                  .proxyPassword = "secret"}),
         "Proxy disabled\n"},
        {InetCfg({.srvUrl = "a",
                  .srvUrl2 = "b",
                  .useProxy = true,
                  .useDefaultProxy = true,
                  .authWithProxy = true,
                  .useAccountCreds = true,
                  .proxyUser = "u",
                  .proxyPassword = "secret"}),
         "Proxy enabled\nUsing default proxy\nUsing default proxy credentials\n"},
        {InetCfg({.srvUrl = "a",
                  .srvUrl2 = "b",
                  .useProxy = true,
                  .proxyUri = "http://px:1",
                  .useAccountCreds = true,
                  .proxyUser = "u",
                  .proxyPassword = "secret"}),
         "Proxy enabled\nUsing proxy URL: http://px:1\nNot using proxy authentication\n"},
        {InetCfg({.srvUrl = "a",
                  .srvUrl2 = "b",
                  .useProxy = true,
                  .proxyUri = "http://px:1",
                  .authWithProxy = true,
                  .proxyAuthMethod = "NTLM",
                  .proxyUser = "dom\\u",
                  .proxyPassword = "secret"}),
         "Proxy enabled\nUsing proxy URL: http://px:1\nProxy user name: dom\\u\nProxy authentication method: NTLM\n"},
    };
    for (const auto& c : cases) {
        const std::string text = c.cfg.dump();
        EXPECT_EQ(text, "Server URL 1: https://a/\nServer URL 2: https://b/\n" + c.tail);
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

} // namespace
