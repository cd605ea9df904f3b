// refserver's fault controls: each fault shapes the replies it names, as often as it says, and
// the request log records what clients sent.

#include "RefServerTestFixture.h"

#include <gtest/gtest.h>

using namespace rstest;
using namespace std::chrono_literals;

TEST_F(RefServerTest, StatusFaultAnswersTheNextMatchingRequestsThenStops)
{
    const std::string session = server.openSession();
    // Only PUTs match, and count 2 makes the fault answer the next two of them. The third PUT
    // reaches the normal handler and is stored with 201.
    server.control(R"({"action":"status","status":503,"method":"PUT","count":2,"body":"busy"})");
    EXPECT_EQ(http({"GET", server.url("publicinterface/conn_test")}).status, 200) << "a GET does not match";
    HttpReply a = server.put(session, "f.bin", "abc");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "busy");
    EXPECT_FALSE(fs::exists(server.storedFile(session, "f.bin"))) << "a refused PUT stores nothing";
    EXPECT_EQ(server.put(session, "f.bin", "abc").status, 503);
    EXPECT_EQ(server.put(session, "f.bin", "abc").status, 201);

    // The rpc key limits the fault to JSON-RPC calls of that method, so the session_state call
    // passes untouched.
    server.control(R"({"action":"status","status":500,"rpc":"propfind"})");
    Json s = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(s.get(), {"result", "result"})), "OK") << "another method does not match";
    // Sent through post rather than rpc, because rpc fails the test on any status other than 200.
    HttpReply p = server.post("publicinterface/jsonrpc",
                              R"({"json_rpc":"2.0","id":1,"method":"propfind","params":{"uri":"/direct_upload/x/y"}})");
    EXPECT_EQ(p.status, 500);
}

TEST_F(RefServerTest, DropFaultCanHitSeveralPuts)
{
    const std::string session = server.openSession();
    // Each of the two PUTs is cut after 10 of its 100 bytes, and propfind shows those 10 bytes are
    // kept. The third PUT goes through whole.
    server.control(R"({"action":"drop","after_bytes":10,"count":2})");
    const std::string data = randomBytes(100);
    EXPECT_NE(server.put(session, "a", data).code, CURLE_OK);
    EXPECT_NE(server.put(session, "b", data).code, CURLE_OK);
    EXPECT_EQ(server.propfind(session, "a"), 10);
    EXPECT_EQ(server.propfind(session, "b"), 10);
    EXPECT_EQ(server.put(session, "c", data).status, 201);
}

TEST_F(RefServerTest, DelayFaultHoldsTheReply)
{
    // The path key limits the delay to conn_test. The 0.55 s check leaves a margin under the 600
    // ms held.
    server.control(R"({"action":"delay","ms":600,"path":"conn_test"})");
    HttpReply slow = http({"GET", server.url("publicinterface/conn_test")});
    EXPECT_EQ(slow.status, 200);
    EXPECT_GE(slow.seconds, 0.55);
    Json log = server.requestLog();
    const json_t* entries = at(log.get(), {"entries"});
    // The last log entry is this GET, and it names the fault that shaped it.
    EXPECT_EQ(str(at(json_array_get(entries, json_array_size(entries) - 1), {"fault"})), "delay");
}

TEST_F(RefServerTest, RetryAfterReconfigAndSessionStateFaultsShapeTheReplies)
{
    // key_id 77 is the key id RefServer's constructor gives its account, so this get_session is
    // valid.
    const std::string getSession = "{\"key_id\": \"77\", \"token\": \"" + server.token() + "\"}";
    // The reconfig object comes back as is inside the next get_session result.
    server.control(R"({"action":"reconfig","reconfig":{"service_stop":30,"zip_min_files":3}})");
    Json withReconfig = server.rpc("get_session", getSession);
    EXPECT_EQ(num(at(withReconfig.get(), {"result", "reconfig", "service_stop"})), 30) << dumpJson(withReconfig.get());
    EXPECT_EQ(num(at(withReconfig.get(), {"result", "reconfig", "zip_min_files"})), 3);
    const std::string session = str(at(withReconfig.get(), {"result", "session_id"}));
    EXPECT_EQ(session.size(), 32u) << "the session opens as well";
    Json plain = server.rpc("get_session", getSession);
    EXPECT_EQ(at(plain.get(), {"result", "reconfig"}), nullptr) << "the reconfig fault applies once";
    // The chosen id comes back verbatim, newline included.
    server.control(R"({"action":"session_id","id":"chosen\nid"})");
    Json chosen = server.rpc("get_session", getSession);
    EXPECT_EQ(str(at(chosen.get(), {"result", "session_id"})), "chosen\nid") << dumpJson(chosen.get());
    EXPECT_EQ(str(at(server.rpc("get_session", getSession).get(), {"result", "session_id"})).size(), 32u)
        << "the session_id fault applies once";

    ASSERT_EQ(server.put(session, "a.pdf", "hello").status, 201);
    ASSERT_EQ(server.put(session, "b.pdf", "world").status, 201);
    // While this fault is pending, propfind answers with retry_after and no len. It is used up by
    // that one call, so the next propfind reports the 5 stored bytes.
    server.control(R"({"action":"retry_after","retry_after":600})");
    Json wait = server.rpc("propfind", "{\"uri\": \"/direct_upload/" + session + "/a.pdf\"}");
    EXPECT_EQ(num(at(wait.get(), {"result", "retry_after"})), 600);
    EXPECT_EQ(at(wait.get(), {"result", "len"}), nullptr);
    EXPECT_EQ(server.propfind(session, "a.pdf"), 5);

    server.control(R"({"action":"session_state","result":"REJECTED"})");
    Json rejected = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(rejected.get(), {"result", "result"})), "REJECTED");

    // Overrides only the reported size and digest of a.pdf in the next session_state. The last
    // check of the test shows the real digest returns afterwards.
    server.control(
        R"({"action":"session_state","name":"a.pdf","sz":6,"sha1":"0000000000000000000000000000000000000000"})");
    Json wrong = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(wrong.get(), {"result", "result"})), "OK");
    EXPECT_EQ(num(at(fileEntry(wrong, "a.pdf"), {"sz"})), 6);
    EXPECT_EQ(str(at(fileEntry(wrong, "a.pdf"), {"sha1"})), std::string(40, '0'));
    EXPECT_EQ(str(at(fileEntry(wrong, "b.pdf"), {"sha1"})), sha1Hex("world")) << "only the named file is changed";

    // omit drops b.pdf from the report, and extra adds an entry for a file that was never
    // uploaded.
    server.control(
        R"({"action":"session_state","name":"b.pdf","omit":true,"extra":{"name":"ghost","sz":1,"sha1":"x"}})");
    Json omitted = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(fileEntry(omitted, "b.pdf"), nullptr);
    EXPECT_NE(fileEntry(omitted, "ghost"), nullptr);

    Json right = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(fileEntry(right, "a.pdf"), {"sha1"})), sha1Hex("hello")) << "faults are used up";
}

TEST_F(RefServerTest, ControlRefusesBadCommandsAndResetForgetsFaults)
{
    // Each is refused with 400 and an ok that is not true: an unknown action, status 42, drop
    // without after_bytes, no action at all, and text that is not JSON.
    for (const char* bad : {R"({"action":"explode"})", R"({"action":"status","status":42})", R"({"action":"drop"})",
                            R"({"nothing":1})", R"(not json)"}) {
        SCOPED_TRACE(bad);
        HttpReply r = server.post("_control", bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_FALSE(json_is_true(at(parseJson(r.body).get(), {"ok"})));
    }
    // count -1 keeps the fault until reset, as the two 500s in a row show. A GET on _control lists
    // the pending faults.
    server.control(R"({"action":"status","status":500,"count":-1})");
    HttpRequest pending{"GET", server.url("_control")};
    EXPECT_EQ(json_array_size(at(parseJson(http(pending).body).get(), {"faults"})), 1u);
    EXPECT_EQ(http({"GET", server.url("publicinterface/conn_test")}).status, 500);
    EXPECT_EQ(http({"GET", server.url("publicinterface/conn_test")}).status, 500);
    server.control(R"({"action":"reset"})");
    EXPECT_EQ(http({"GET", server.url("publicinterface/conn_test")}).status, 200);
    EXPECT_EQ(json_array_size(at(parseJson(http(pending).body).get(), {"faults"})), 0u);
}

TEST_F(RefServerTest, RequestLogRecordsWhatTheClientSent)
{
    // The log is cleared first, so it holds only this test's get_session and PUT.
    server.control(R"({"action":"clear_log"})");
    const std::string session = server.openSession();
    // The name is sent percent-encoded. The log keeps the raw target and also the decoded path.
    HttpRequest put{"PUT", server.url("direct_upload/" + session + "/x%20y.bin")};
    put.body = "12345";
    // Covers a whole 5-byte body from 0, in the end-exclusive form the server accepts.
    put.headers = {"Content-Range: bytes 0-5/5", "X-Probe: yes"};
    EXPECT_EQ(http(put).status, 201);
    Json log = server.requestLog();
    const json_t* entries = at(log.get(), {"entries"});
    ASSERT_EQ(json_array_size(entries), 2u) << dumpJson(log.get()) << " (control calls are not logged)";
    const json_t* rpc = json_array_get(entries, 0);
    EXPECT_EQ(str(at(rpc, {"method"})), "POST");
    EXPECT_EQ(str(at(rpc, {"path"})), "/publicinterface/jsonrpc");
    EXPECT_EQ(str(at(rpc, {"rpc"})), "get_session");
    EXPECT_EQ(str(at(rpc, {"json", "json_rpc"})), "2.0");
    EXPECT_EQ(str(at(rpc, {"json", "params", "key_id"})), "77");
    EXPECT_EQ(str(at(rpc, {"headers", "Content-Type"})), "application/json");
    EXPECT_EQ(num(at(rpc, {"status"})), 200);
    const json_t* up = json_array_get(entries, 1);
    EXPECT_EQ(str(at(up, {"method"})), "PUT");
    EXPECT_EQ(str(at(up, {"target"})), "/direct_upload/" + session + "/x%20y.bin");
    EXPECT_EQ(str(at(up, {"path"})), "/direct_upload/" + session + "/x y.bin");
    EXPECT_EQ(str(at(up, {"headers", "Content-Range"})), "bytes 0-5/5");
    EXPECT_EQ(str(at(up, {"headers", "X-Probe"})), "yes");
    EXPECT_EQ(num(at(up, {"stored"})), 5);
    EXPECT_EQ(num(at(up, {"status"})), 201);
    // seq grows with each logged request, so the PUT comes after the rpc.
    EXPECT_GT(num(at(up, {"seq"})), num(at(rpc, {"seq"})));
}
