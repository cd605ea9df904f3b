#include "foundation/encrypt/InitOpenSSL.h"
#include "foundation/inet/HttpRequests.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/inet/UrlEncode.h"
#include "foundation/log/Log.h"
#include "tests/integration/inet/InetTest.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace inettest {
namespace {

using Inet::GetRequest;
using Inet::PostRequest;
using Inet::PropFindRequest;

const std::string CONN_OK = "Corvane Zuzi reference upload server: connection OK\n";

json::Object rpc(const std::string& method)
{
    return json::strToObject(R"({"json_rpc":"2.0","id":1,"method":")" + method + R"(","params":{"a":1}})");
}

// The one log entry of the server for the request whose path contains `path`.
json::Object logEntry(const RefServer& server, const std::string& path)
{
    const json::Array entries = json::strToObject(server.logText()).get("entries").asArray();
    for (std::size_t i = entries.size(); i-- > 0;) {
        const json::Object e = entries.at(i).asObject();
        if (e.get("path").asString().find(path) != std::string::npos)
            return e;
    }
    ADD_FAILURE() << "no request for " << path << " in " << server.logText();
    return {};
}

struct Engine : InetTest {};

TEST_F(Engine, GetPostAndPropfindOverHttpAndHttps)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const RefServer server(tls ? &ca() : nullptr);
        initForServer(noProxyCfg(server.site()));

        GetRequest get(server.site() + "publicinterface/conn_test");
        get.make();
        EXPECT_EQ(get.strResponse(), CONN_OK);
        const json::Object getEntry = logEntry(server, "conn_test");
        EXPECT_EQ(getEntry.get("headers").asObject().get("User-Agent").asString(), "inet_tests:1.2.3");
        EXPECT_TRUE(getEntry.get("headers").asObject().get("Expect").isAbsent());

        PostRequest post(server.site() + Inet::InetCfg::DEFAULT_URL_SUFFIX, rpc("no_such_call_at_all"));
        EXPECT_EQ(post.method(), "no_such_call_at_all");
        post.make();
        const json::Object reply = json::strToObject(post.strResponse());
        EXPECT_NE(PostRequest::jRPCRespError(reply).find("Method not found: no_such_call_at_all"), std::string::npos)
            << post.strResponse();
        const json::Object postEntry = logEntry(server, "jsonrpc");
        EXPECT_EQ(postEntry.get("method").asString(), "POST");
        EXPECT_EQ(postEntry.get("headers").asObject().get("Content-Type").asString(), "application/json");
        EXPECT_EQ(postEntry.get("json"), rpc("no_such_call_at_all"));

        // The handle carries no trace of the POST into the next request.
        server.clearLog();
        GetRequest again(server.site() + "publicinterface/conn_test", {"a b", "x&y"});
        again.addArg({"k", "v"});
        EXPECT_EQ(again.query(), "?a%20b=x%26y&k=v");
        again.make();
        EXPECT_EQ(again.strResponse(), CONN_OK);
        const json::Object againEntry = logEntry(server, "conn_test");
        EXPECT_EQ(againEntry.get("method").asString(), "GET");
        EXPECT_EQ(againEntry.get("target").asString(), "/publicinterface/conn_test?a%20b=x%26y&k=v");
        EXPECT_TRUE(againEntry.get("headers").asObject().get("Content-Type").isAbsent());

        PropFindRequest propfind(server.site() + "publicinterface/conn_test");
        EXPECT_THROW(propfind.make(), Inet::Exc) << "conn_test answers GET only";
        EXPECT_EQ(logEntry(server, "conn_test").get("method").asString(), "PROPFIND");
        GetRequest afterPropfind(server.site() + "publicinterface/conn_test");
        EXPECT_NO_THROW(afterPropfind.make());
    }
}

TEST_F(Engine, PeerVerificationStaysOn)
{
    const RefServer server(&ca());
    ::unsetenv("CORVANE_CA_BUNDLE");
    initForServer(noProxyCfg(server.site()));
    GetRequest get(server.site() + "publicinterface/conn_test");
    try {
        get.make();
        FAIL() << "a certificate from an unknown CA was accepted";
    } catch (const Inet::Exc& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Internet request error ( code 60 ) : ")) << e.what();
    }
}

TEST_F(Engine, StatusOutside2xxThrowsAfterLoggingTheBody)
{
    const RefServer server;
    initForServer(noProxyCfg(server.site()));
    struct Case {
        int status;
        std::string body;   // as the server sends it, "\n" written as JSON has it
        std::string error;  // empty: success
        std::string logged; // the body as the log shows it, escaped
    } cases[] = {
        {204, "", "", ""},
        {302, "moved elsewhere", "Internet request failed with invalid http status 302", "moved elsewhere"},
        {500, "it broke", "Internet request failed with invalid http status 500", "it broke"},
        {404, "", "Internet request failed with invalid http status 404", ""},
        // A server's text cannot split a log line nor forge one.
        {503, "busy\\nWARNING:Item deleted", "Internet request failed with invalid http status 503",
         "busy&x0AWARNING:Item deleted"},
    };
    for (const auto& c : cases) {
        server.control(R"({"action":"status","status":)" + std::to_string(c.status) + R"(,"body":")" + c.body +
                       R"(","path":"conn_test"})");
        const cvtest::LogMark log(Log::getLogFilePath());
        GetRequest get(server.site() + "publicinterface/conn_test");
        if (c.error.empty()) {
            EXPECT_NO_THROW(get.make()) << c.status;
            continue;
        }
        try {
            get.make();
            ADD_FAILURE() << c.status << " was taken for success";
        } catch (const Inet::Exc& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_NE(log.text().find("WARNING:Invalid HTTP status " + std::to_string(c.status) + ". Server response: \"" +
                                  c.logged + "\"\n"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(log.text().find("\nWARNING:Item deleted"), std::string::npos) << log.text();
        EXPECT_EQ(get.strResponse(), c.logged == c.body ? c.body : "busy\nWARNING:Item deleted")
            << "the body stays readable";
    }
}

TEST_F(Engine, TransportFailuresCarryNegativeCodeAndLibcurlText)
{
    const std::string site = "http://127.0.0.1:" + std::to_string(cvtest::freeLoopbackPort()) + "/";
    initForServer(noProxyCfg(site));
    GetRequest get(site + "publicinterface/conn_test");
    try {
        get.make();
        FAIL();
    } catch (const Inet::Exc& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Internet request error ( code 7 ) : Couldn't connect to server. Details: "))
            << e.what();
    }
}

TEST_F(Engine, RepliesThatAreNotJsonOrCarryAnError)
{
    const RefServer server;
    initForServer(noProxyCfg(server.site()));
    struct Case {
        const char* body;
        bool parses;
        std::string error;
    } cases[] = {
        {R"({"error":"bad key"})", true, "bad key"},
        {R"({"error":{"code":-32000,"message":"m"}})", true, R"({"code":-32000,"message":"m"})"},
        {R"({"error":5,"result":{}})", true, ""},
        {R"({"error":null})", true, ""},
        {R"({"result":{"session_id":"s"}})", true, ""},
        {"<html>proxy says hello</html>", false, ""},
        {R"(["error"])", false, ""},
        {"", true, ""}, // an empty body reads as an empty object: no error, and no "result" either
    };
    for (const auto& c : cases) {
        json::Object fault;
        fault.set("action", "status").set("status", 200).set("body", c.body).set("rpc", "get_session");
        server.control(fault.toText());
        PostRequest post(server.site() + Inet::InetCfg::DEFAULT_URL_SUFFIX, rpc("get_session"));
        post.make();
        if (!c.parses) {
            EXPECT_THROW(json::strToObject(post.strResponse()), json::Exc) << c.body;
            continue;
        }
        EXPECT_EQ(PostRequest::jRPCRespError(json::strToObject(post.strResponse())), c.error) << c.body;
    }
}

// A JSON-RPC reply is checked as it arrives: [{},...] of k objects is 3k+1 bytes holding 2k+1
// values, so 32,767 objects pass and 32,768 go past 65,536 values; the endless string starts
// after 25 bytes. A status outside 2xx is not a JSON reply; spaces stay in shape and meet the
// byte limit.
TEST_F(Engine, JsonRepliesAreHeldToTheirShapeAndSizeAsTheyArrive)
{
    const RefServer server;
    initForServer(noProxyCfg(server.site()));
    const std::string refused = "Server reply refused: JSON error: Deserialization failure: ";
    struct Case {
        std::string fault;
        std::string error; // empty: the call succeeds
    } cases[] = {
        {R"({"action":"huge_reply","shape":"objects","bytes":98302})", ""},
        {R"({"action":"huge_reply","shape":"objects","bytes":98305})", refused + "more than 65536 values"},
        {R"({"action":"huge_reply","bytes":1048601})", ""},
        {R"({"action":"huge_reply","bytes":1048602})", refused + "a string longer than 1048576 bytes"},
        {R"({"action":"status","status":200,"body":")" + std::string(32, '[') + R"("})", ""},
        {R"({"action":"status","status":200,"body":")" + std::string(33, '[') + R"("})",
         refused + "nested deeper than 32 levels"},
        {R"({"action":"status","status":500,"body":")" + std::string(33, '[') + R"("})",
         "Internet request failed with invalid http status 500"},
        {R"({"action":"huge_reply","shape":"blank","bytes":16777216})", ""},
        {R"({"action":"huge_reply","shape":"blank","bytes":16777217})", "Server reply larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        server.control(c.fault);
        PostRequest post(server.site() + Inet::InetCfg::DEFAULT_URL_SUFFIX, rpc("get_session"));
        try {
            post.make();
            EXPECT_EQ(c.error, "");
        } catch (const Inet::Exc& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(Engine, RequestOnAThreadNeverSetUpFailsCleanly)
{
    const RefServer server;
    std::vector<std::string> errors;
    std::thread([&] {
        GetRequest get(server.site() + "publicinterface/conn_test");
        PropFindRequest propfind(server.site() + "publicinterface/conn_test");
        for (Inet::RequestI* r : {static_cast<Inet::RequestI*>(&get), static_cast<Inet::RequestI*>(&propfind)}) {
            try {
                r->make();
            } catch (const Inet::Exc& e) {
                errors.push_back(e.what());
            }
        }
        Inet::threadShutdown();
    }).join();
    const std::string badArg = "Internet request error ( code 43 ) : A libcurl function was given a bad argument";
    EXPECT_EQ(errors, (std::vector<std::string>{badArg, badArg}));
}

TEST_F(Engine, InitKeepsTheHandleForTheSamePurposeUnlessForced)
{
    const RefServer server;
    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    initForServer(noProxyCfg(server.site()));
    const Inet::ThreadInet::Handle* const first = t.handle();
    EXPECT_FALSE(t.initNeeded({.forServer = true}));
    EXPECT_TRUE(t.initNeeded({.forServer = false}));
    EXPECT_TRUE(t.initNeeded({.forServer = true, .forceInit = true}));

    const Inet::InitMode previous = t.init(noProxyCfg("http://other.invalid/"), {.forServer = true});
    EXPECT_EQ(t.handle(), first);
    EXPECT_TRUE(previous.forServer && previous.forceInit);

    t.init(noProxyCfg(server.site()), {.forServer = false, .direct = true});
    EXPECT_TRUE(t.mode().direct);
    EXPECT_TRUE(t.initNeeded({.forServer = true}));
}

TEST_F(Engine, ShutdownReleasesEveryHandleAndThreadsStartAfresh)
{
    const RefServer server;
    initForServer(noProxyCfg(server.site()));
    std::thread([&] { initForServer(noProxyCfg(server.site())); }).join(); // left in the registry
    Inet::shutdown();

    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    EXPECT_EQ(t.handle(), nullptr);
    EXPECT_TRUE(t.initNeeded({.forServer = true}));
    initForServer(noProxyCfg(server.site()));
    GetRequest get(server.site() + "publicinterface/conn_test");
    EXPECT_NO_THROW(get.make());

    Inet::threadShutdown();
    EXPECT_EQ(Inet::ThreadInet::inst().handle(), nullptr);
}

TEST_F(Engine, TraceAndCurlDebugLines)
{
    const RefServer server;
    for (bool curlDbg : {false, true}) {
        g_LogVerbose = true;
        Inet::ThreadInet::g_curlDbgLog = curlDbg;
        const cvtest::LogMark log(Log::getLogFilePath());
        initForServer(noProxyCfg(server.site()));
        PostRequest post(server.site() + Inet::InetCfg::DEFAULT_URL_SUFFIX, rpc("no_such_call_at_all"));
        post.make();
        const std::string text = log.text();
        const std::string body = rpc("no_such_call_at_all").toText();
        EXPECT_NE(text.find("TRACE:ThreadInet proxy disabled.\n"), std::string::npos);
        EXPECT_NE(text.find(" initialized. Curl features: 0x"), std::string::npos);
        EXPECT_NE(
            text.find("TRACE:Internet POST call to \"" + server.site() + "publicinterface/jsonrpc\" " + body + "\n"),
            std::string::npos)
            << text;
        if (!curlDbg) {
            EXPECT_EQ(text.find("Inet debug"), std::string::npos);
            continue;
        }
        EXPECT_NE(text.find("TRACE:Inet debug header out (sz "), std::string::npos);
        EXPECT_NE(text.find("TRACE:Inet debug info (sz "), std::string::npos);
        ASSERT_GT(body.size(), 66u);
        EXPECT_NE(text.find("TRACE:Inet debug data out (sz " + std::to_string(body.size()) + "):" + body.substr(0, 66) +
                            "...\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("TRACE:Inet debug data in (sz "), std::string::npos);
    }
}

TEST_F(Engine, UploadServerCallsAsTheServerReceivesThem)
{
    namespace Srv = Inet::UploadServer;
    const RefServer server;
    initForServer(noProxyCfg(server.site()));
    const json::Object params = json::strToObject(R"({"key_id":"7","token":"not a token"})");
    const json::Object call = Srv::rpcCall(Srv::GET_SESSION, params);
    EXPECT_EQ(call.toText(),
              R"({"json_rpc":"2.0","id":1,"method":"get_session","params":{"key_id":"7","token":"not a token"}})");
    PostRequest post(noProxyCfg(server.site()).srvSiteUrl(Srv::JSONRPC_PATH), call);
    post.make();
    EXPECT_FALSE(PostRequest::jRPCRespError(json::strToObject(post.strResponse())).empty()) << post.strResponse();
    EXPECT_EQ(logEntry(server, "jsonrpc").get("json"), call);

    const json::Object relayed = Srv::rpcCall(Srv::RECENT_UPLOADS, json::strToObject(R"({"account":"a","pstatus":1})"),
                                              Srv::Caller::RelayedForClient);
    EXPECT_EQ(relayed.get("jsonrpc").asString(), "2.0");
    EXPECT_TRUE(relayed.get("json_rpc").isAbsent());
    PostRequest relay(server.site() + Srv::JSONRPC_PATH, relayed);
    relay.make();
    EXPECT_EQ(logEntry(server, "jsonrpc").get("rpc").asString(), "recent_uploads");

    GetRequest connTest(server.site() + Srv::CONN_TEST_PATH);
    connTest.make();
    EXPECT_EQ(connTest.strResponse(), CONN_OK);

    EXPECT_EQ(Srv::directUploadPath("S1", "a b&c%.pdf"), "direct_upload/S1/a%20b%26c%25.pdf");
    EXPECT_EQ(Srv::uploadStateUri("S1", "a b&c%.pdf"), "/direct_upload/S1/a b&c%.pdf");
    EXPECT_EQ(Inet::urlEncode(std::string_view("abc", 0)), "") << "an empty span is not read up to a zero";
    EXPECT_EQ(Inet::urlEncode("\xC3\xA4/~"), "%C3%A4%2F~");
}

TEST(UrlEncode, KeepsOnlyLettersDigitsAndTheFourUnreservedMarks)
{
    // Each range's ends and the bytes just outside them.
    EXPECT_EQ(Inet::urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(Inet::urlEncode("@[`{/:,"), "%40%5B%60%7B%2F%3A%2C");
    EXPECT_EQ(Inet::urlEncode(" !*'()+=?&#%"), "%20%21%2A%27%28%29%2B%3D%3F%26%23%25");
    EXPECT_EQ(Inet::urlEncode(std::string("\x00\x1F\x7F\x80\xFF", 5)), "%00%1F%7F%80%FF");
}

TEST(InetExc, CodeIsFoldedIntoTheMessageAndKeptForCallers)
{
    struct Case {
        std::string message;
        long code;
        std::string text;
        long status;
        long transportCode;
        bool transient;
    } cases[] = {
        {"SMTP server not configured", 0, "SMTP server not configured", 0, 0, true},
        {"", 404, "Internet request failed with invalid http status 404", 404, 0, false},
        {"", 413, "Internet request failed with invalid http status 413", 413, 0, false},
        {"", 302, "Internet request failed with invalid http status 302", 302, 0, false},
        {"", 408, "Internet request failed with invalid http status 408", 408, 0, true},
        {"", 429, "Internet request failed with invalid http status 429", 429, 0, true},
        {"", 503, "Internet request failed with invalid http status 503", 503, 0, true},
        {"", -28, "Internet request failed with error 28", 0, 28, true},
        {"Timeout was reached", -28, "Internet request error ( code 28 ) : Timeout was reached", 0, 28, true},
        {"odd", 550, "Internet request error ( http status 550 ) : odd", 550, 0, true},
    };
    for (const auto& c : cases) {
        const Inet::Exc e(c.message, c.code);
        const Inet::Exc copy = e;
        for (const Inet::Exc* x : {&e, &copy}) {
            EXPECT_EQ(x->what(), c.text);
            EXPECT_EQ(x->status(), c.status) << c.text;
            EXPECT_EQ(x->transportCode(), c.transportCode) << c.text;
            EXPECT_EQ(x->transient(), c.transient) << c.text;
        }
    }
}

TEST_F(Engine, AnAbortCheckEndsACallToASilentServerWithinASecondOrTwo)
{
    // The server takes the connection and never answers.
    const cvtest::SilentListener silent;
    const std::string site = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    initForServer(noProxyCfg(site));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
    });
    GetRequest get(site + "publicinterface/conn_test");
    get.abortWhen([&] { return stop.load(); });
    const auto started = std::chrono::steady_clock::now();
    try {
        get.make();
        ADD_FAILURE() << "a silent server answered";
    } catch (const Inet::Exc& e) {
        EXPECT_EQ(e.transportCode(), 42) << e.what(); // aborted by callback
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A relayed client call is bounded tighter than the service's own; the next set-up of the handle
// brings the deadline every handle gets back.
TEST_F(Engine, LimitedCallsEndAtTheirLimitUntilTheNextInit)
{
    const Inet::ThreadInet::Limits before = Inet::ThreadInet::limits();
    Inet::ThreadInet::setLimits(
        {.connectSecs = 30, .stallSecs = 120, .callDeadlineSecs = 3, .minPutBytesPerSec = 1024});
    const RefServer server;
    // How long a call answered after `delayMs` takes, up to its failure when it timed out.
    const auto secondsToAnswer = [&](int delayMs, bool answered) {
        server.control(R"({"action":"delay","ms":)" + std::to_string(delayMs) + "}");
        GetRequest get(server.site() + "publicinterface/conn_test");
        const auto started = std::chrono::steady_clock::now();
        try {
            get.make();
            EXPECT_TRUE(answered) << "answered after " << delayMs << " ms";
        } catch (const Inet::Exc& e) {
            EXPECT_FALSE(answered) << e.what();
            EXPECT_EQ(e.transportCode(), 28) << e.what(); // timed out
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    initForServer(noProxyCfg(server.site()));
    Inet::ThreadInet::inst().limitCalls(1);
    secondsToAnswer(300, true);
    const double limited = secondsToAnswer(5000, false);
    EXPECT_GE(limited, 0.9);
    EXPECT_LT(limited, 2.5);

    initForServer(noProxyCfg(server.site()));
    const double unlimited = secondsToAnswer(5000, false);
    EXPECT_GE(unlimited, 2.9);
    EXPECT_LT(unlimited, 4.5);
    Inet::ThreadInet::setLimits(before);
}

TEST_F(Engine, HttpsStillWorksAfterAnOpenSslHolderIsGone)
{
    // The service's and every key's holder go and come; libcurl's TLS must not notice.
    {
        const Encrypt::InitOpenSSL holder;
    }
    const RefServer server(&ca());
    initForServer(noProxyCfg(server.site()));
    GetRequest get(server.site() + "publicinterface/conn_test");
    EXPECT_NO_THROW(get.make());
    EXPECT_EQ(get.strResponse(), CONN_OK);
}

} // namespace
} // namespace inettest
