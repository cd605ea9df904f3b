// The upload server's two sites as the server client meets them: a relayed call that moves to the
// other site, the calls of a session that stay at the site it stuck to.
#include "foundation/inet/ServerClient.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/log/Log.h"
#include "tests/integration/inet/InetTest.h"

#include <set>
#include <string>
#include <vector>

namespace inettest {
namespace {

using Inet::ServerClient;
using Site = ServerClient::Site;
namespace Srv = Inet::UploadServer;

std::string closedSite() { return "http://127.0.0.1:" + std::to_string(cvtest::freeLoopbackPort()) + "/"; }

Inet::InetCfg sites(const std::string& primary, const std::string& secondary)
{
    return Inet::InetCfg({.srvUrl = primary, .srvUrl2 = secondary, .agentTag = AGENT});
}

// The JSON-RPC calls the server received since its log was last cleared.
int rpcCount(const RefServer& server)
{
    const json::Array entries = json::strToObject(server.logText()).get("entries").asArray();
    int n = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        n += entries.at(i).asObject().get("path").asString().find(Srv::JSONRPC_PATH) != std::string::npos;
    return n;
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Any call the server answers with an error object: an answer all the same.
const json::Object RELAYED = Srv::rpcCall("no_such_call", json::Object(), Srv::Caller::RelayedForClient);

struct ServerClientTest : InetTest {
    static ServerClient client(const Inet::InetCfg& cfg)
    {
        return ServerClient([cfg](Inet::RequestI&) { initForServer(cfg); });
    }
};

TEST_F(ServerClientTest, ARelayedCallMovesToTheOtherSiteWhenOneFailsOrAnswersNothing)
{
    const RefServer good;
    const RefServer faulty;
    struct Case {
        const char* what;
        std::string fault; // of the faulty server, on every call; none: the site is closed
        bool logged;       // a failure there is logged; an empty answer is not
    } cases[] = {
        {"closed", "", true},
        {"500", R"({"action":"status","status":500,"body":"broken","count":-1})", true},
        {"not JSON", R"({"action":"status","status":200,"body":"<html>","count":-1})", true},
        {"empty answer", R"({"action":"status","status":200,"body":"","count":-1})", false},
        {"empty object", R"({"action":"status","status":200,"body":"{}","count":-1})", false},
    };
    constexpr int CALLS = 24;
    for (const Case& c : cases) {
        for (bool faultyFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (faultyFirst ? " primary" : " secondary"));
            faulty.control(R"({"action":"reset"})");
            good.clearLog();
            if (!c.fault.empty())
                faulty.control(c.fault);
            const std::string bad = c.fault.empty() ? closedSite() : faulty.site();
            const Inet::InetCfg cfg = faultyFirst ? sites(bad, good.site()) : sites(good.site(), bad);
            const cvtest::LogMark log(Log::getLogFilePath());
            ServerClient server = client(cfg);
            for (int i = 0; i < CALLS; ++i) {
                const json::Object reply = server.postToEitherSite(RELAYED, cfg);
                EXPECT_NE(Inet::RequestI::jRPCRespError(reply).find("Method not found: no_such_call"),
                          std::string::npos)
                    << reply.toText();
            }
            EXPECT_EQ(rpcCount(good), CALLS) << "once each, whichever site came first";
            const std::string failed = "Server RPC call to \"" + bad + "publicinterface/jsonrpc\" failed with: ";
            const int triedBad = c.fault.empty() ? countOf(log.text(), failed) : rpcCount(faulty);
            // Each site comes first about half the time: never at all in 24 calls is one in 16 million.
            EXPECT_GT(triedBad, 0);
            EXPECT_LT(triedBad, CALLS);
            EXPECT_EQ(countOf(log.text(), failed), c.logged ? triedBad : 0) << log.text();
        }
    }
}

TEST_F(ServerClientTest, ARelayedCallToNoAnsweringSiteGivesNothingAndLogsEachSite)
{
    const RefServer silent;
    silent.control(R"({"action":"status","status":200,"body":"","count":-1})");
    const std::string closed = closedSite();
    const std::string closed2 = closedSite();
    struct Case {
        Inet::InetCfg cfg;
        std::vector<std::string> logged;
    } cases[] = {
        {sites(closed, closed2), {closed, closed2}},
        {sites(closed, silent.site()), {closed}},
        {sites(silent.site(), silent.site()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg.srvUrl() + " " + c.cfg.srvUrl2());
        const cvtest::LogMark log(Log::getLogFilePath());
        ServerClient server = client(c.cfg);
        EXPECT_EQ(server.postToEitherSite(RELAYED, c.cfg).size(), 0u);
        EXPECT_EQ(countOf(log.text(), "Server RPC call to "), static_cast<int>(c.logged.size())) << log.text();
        for (const std::string& site : c.logged)
            EXPECT_TRUE(log.has("Server RPC call to \"" + site + "publicinterface/jsonrpc\" failed with: "));
    }
}

TEST_F(ServerClientTest, ASessionStaysAtItsSiteUntilItSticksAgain)
{
    const RefServer a;
    const RefServer b;
    const Inet::InetCfg ab = sites(a.site(), b.site());
    const auto at = [&](ServerClient& server) {
        a.clearLog();
        b.clearLog();
        server.call("no_such_call", json::Object()); // refused in its reply, not thrown
        EXPECT_EQ(rpcCount(a) + rpcCount(b), 1);
        return rpcCount(a) == 1 ? 'a' : 'b';
    };
    ServerClient server = client(ab);
    server.stickTo(Site::Secondary, ab);
    EXPECT_EQ(server.url("x"), b.site() + "x");
    EXPECT_EQ(at(server), 'b');
    // The server moves the sites meanwhile: the session keeps its site, the next one takes the move.
    const Inet::InetCfg moved = sites(b.site(), a.site());
    EXPECT_EQ(at(server), 'b');
    server.stickTo(moved);
    EXPECT_EQ(at(server), 'a');

    // An item starts at either site and moves to the other once.
    std::set<std::string> firsts;
    for (int i = 0; i < 64; ++i) {
        server.startAtRandomSite();
        server.stickTo(ab);
        const std::string first = server.siteUrl();
        firsts.insert(first);
        ASSERT_TRUE(server.moveToOtherSite());
        server.stickTo(ab);
        EXPECT_NE(server.siteUrl(), first);
        EXPECT_FALSE(server.moveToOtherSite()) << "both were tried";
        server.stickTo(ab);
        EXPECT_NE(server.siteUrl(), first) << "and it stays where it moved";
    }
    EXPECT_EQ(firsts.size(), 2u) << "either site comes first (never one of them in 64 starts: one in 10^19)";
}

TEST_F(ServerClientTest, ASessionCallFailsWhereARelayedCallWouldMoveOn)
{
    const RefServer server;
    const std::string closed = closedSite();
    struct Case {
        std::string site;
        std::string fault;
        std::string thrown; // the start of the error text
    } cases[] = {
        {closed, "", "Internet request error ( code 7 ) : Couldn't connect to server."},
        {server.site(), R"({"action":"status","status":503,"body":"busy"})",
         "Internet request failed with invalid http status 503"},
        {server.site(), R"({"action":"status","status":200,"body":"<html>"})", "JSON error: Deserialization failure: "},
        {server.site(), R"({"action":"status","status":200,"body":""})", "JSON error: Deserialization failure: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (!c.fault.empty())
            server.control(c.fault);
        ServerClient client = this->client(sites(c.site, c.site));
        client.stickTo(Site::Primary, sites(c.site, c.site));
        const std::string thrown =
            cvtest::thrownText<std::runtime_error>([&] { client.call(Srv::END_SESSION, json::Object()); });
        EXPECT_TRUE(thrown.starts_with(c.thrown)) << thrown;
    }
    ServerClient client = this->client(sites(server.site(), closed));
    client.stickTo(Site::Primary, sites(server.site(), closed));
    EXPECT_EQ(client.testConnection(), "Corvane Zuzi reference upload server: connection OK\n");
    client.stickTo(Site::Secondary, sites(server.site(), closed));
    EXPECT_THROW(client.testConnection(), Inet::Exc);
}

} // namespace
} // namespace inettest
