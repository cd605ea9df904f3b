#include "foundation/inet/HttpRequests.h"
#include "foundation/log/Log.h"
#include "tests/integration/inet/InetTest.h"

namespace inettest {
namespace {

using Inet::GetRequest;
using Inet::InetCfg;

struct Proxy : InetTest {
    // Runs a GET of conn_test and tells whether it passed through a tinyproxy.
    static bool getPassesProxy(const RefServer& server)
    {
        server.clearLog();
        GetRequest get(server.site() + "publicinterface/conn_test");
        get.make();
        const json::Array entries = json::strToObject(server.logText()).get("entries").asArray();
        EXPECT_EQ(entries.size(), 1u);
        const std::string via = entries.at(0).asObject().get("headers").asObject().get("Via").strOrEmpty();
        return via.find("tinyproxy") != std::string::npos;
    }
};

TEST_F(Proxy, ExplicitProxyCarriesRequests)
{
    const RefServer server;
    const TinyProxy proxy;
    initForServer(proxyCfg(server.site(), proxy.uri()));
    EXPECT_TRUE(getPassesProxy(server));
    EXPECT_NE(proxy.logText().find("GET " + server.site() + "publicinterface/conn_test"), std::string::npos);

    initForServer(noProxyCfg(server.site()));
    EXPECT_FALSE(getPassesProxy(server));
}

TEST_F(Proxy, TlsTunnelsThroughTheProxy)
{
    const RefServer server(&ca());
    const TinyProxy proxy("cvz", "pw-1");
    initForServer(proxyCfg(server.site(), proxy.uri(), true, InetCfg::Basic, "cvz", "pw-1"));
    GetRequest get(server.site() + "publicinterface/conn_test");
    get.make();
    EXPECT_NE(proxy.logText().find("CONNECT 127.0.0.1:"), std::string::npos) << proxy.logText();
}

TEST_F(Proxy, BasicAuthentication)
{
    const RefServer server;
    const TinyProxy proxy("cvz", "pw-1");
    struct Case {
        bool auth;
        InetCfg::ProxyAuthMethod method;
        std::string password;
        bool accountCreds;
        std::string error; // empty: passes
    } cases[] = {
        {true, InetCfg::Basic, "pw-1", false, ""},
        {true, InetCfg::Auto, "pw-1", false, ""},
        // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
        {true, InetCfg::Basic, "wrong", false, "Internet request failed with invalid http status 401"},
        {false, InetCfg::Basic, "pw-1", false, "Internet request failed with invalid http status 407"},
        {true, InetCfg::Basic, "pw-1", true, "Internet request failed with invalid http status 401"},
    };
    for (const auto& c : cases) {
        initForServer(proxyCfg(server.site(), proxy.uri(), c.auth, c.method, "cvz", c.password, c.accountCreds));
        if (c.error.empty()) {
            EXPECT_TRUE(getPassesProxy(server)) << c.method;
            continue;
        }
        GetRequest get(server.site() + "publicinterface/conn_test");
        try {
            get.make();
            ADD_FAILURE() << "passed: method " << c.method << " password " << c.password;
        } catch (const Inet::Exc& e) {
            EXPECT_EQ(e.what(), c.error) << c.password;
        }
    }
}

TEST_F(Proxy, SystemProxyFromTheEnvironment)
{
    const RefServer server;
    const TinyProxy proxy;
    const ScopedEnv httpProxy("http_proxy", proxy.uri());
    g_LogVerbose = true;
    {
        const cvtest::LogMark log(Log::getLogFilePath());
        initForServer(systemProxyCfg(server.site()));
        EXPECT_TRUE(getPassesProxy(server));
        EXPECT_NE(log.text().find(
                      "TRACE:ThreadInet using proxy from system/user configuration. Proxy URL: http://127.0.0.1:" +
                      std::to_string(proxy.port())),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("TRACE:ThreadInet proxy authentication disabled.\n"), std::string::npos);
    }
    {
        // The system says "direct://" for hosts it exempts.
        const ScopedEnv noProxy("no_proxy", "127.0.0.1");
        const cvtest::LogMark log(Log::getLogFilePath());
        initForServer(systemProxyCfg(server.site()));
        EXPECT_FALSE(getPassesProxy(server));
        EXPECT_NE(log.text().find("TRACE:ThreadInet could not find proxy configuration in user settings.\n"),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(Proxy, ProxySettingsStayUntilTheHandleIsRecreated)
{
    const RefServer server;
    const TinyProxy proxy;
    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    initForServer(proxyCfg(server.site(), proxy.uri()));
    t.init(noProxyCfg(server.site()), {.forServer = true});
    EXPECT_TRUE(getPassesProxy(server)) << "same purpose, not forced: the handle is kept";
    t.init(noProxyCfg(server.site()), {.forServer = true, .forceInit = true});
    EXPECT_FALSE(getPassesProxy(server));
}

} // namespace
} // namespace inettest
