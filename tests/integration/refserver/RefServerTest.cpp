// refserver's own behaviour, with libcurl as the client and openssl and sha1sum as independent
// checks: tokens, resumable uploads, session verification, persistence, bad input (its fault
// controls: RefServerFaultsTest.cpp).

#include "RefServerTestFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <ctime>
#include <thread>

using namespace rstest;
using namespace std::chrono_literals;

// Runs refserver directly, without the fixture, to check what --init-account prints.
TEST(RefServerAccount, InitAccountPrintsTheServiceSettings)
{
    cvtest::TempDir dir;
    auto r = cvtest::run(
        {(cvtest::binDir() / "refserver").string(), "--data", (dir.path() / "d").string(), "--init-account"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json s = parseJson(r.out);
    ASSERT_TRUE(json_is_object(s.get())) << r.out;
    EXPECT_FALSE(str(at(s.get(), {"AccountId"})).empty());
    EXPECT_GT(num(at(s.get(), {"SpoolerId"})), 0);
    EXPECT_GT(num(at(s.get(), {"KeyId"})), 0);
    std::string pem = str(at(s.get(), {"PublicKey"}));
    // rfind at position 0 checks that the PEM starts with this header.
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pem;
    // openssl reads it as a 2048-bit RSA key.
    cvtest::writeFile(dir.path() / "pub.pem", pem);
    auto text = cvtest::run(
        {"openssl", "rsa", "-RSAPublicKey_in", "-in", (dir.path() / "pub.pem").string(), "-noout", "-text"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("2048 bit"), std::string::npos) << text.out;

    // A second account in the same data folder, in DER form, gets a new key id and a key on a
    // single base64 line.
    auto der = cvtest::run({(cvtest::binDir() / "refserver").string(), "--data", (dir.path() / "d").string(),
                            "--init-account", "--key-form", "der"});
    ASSERT_EQ(der.exitCode, 0) << der.err;
    Json d = parseJson(der.out);
    EXPECT_NE(num(at(d.get(), {"KeyId"})), num(at(s.get(), {"KeyId"})));
    std::string b64 = str(at(d.get(), {"PublicKey"}));
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    EXPECT_EQ(b64.rfind("MIIBIjAN", 0), 0u) << "base64 of a DER SubjectPublicKeyInfo: " << b64;
}

TEST_F(RefServerTest, ConnectionTestAnswersWithText)
{
    HttpReply r = http({"GET", server.url("publicinterface/conn_test")});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(http({"GET", server.url("no/such/thing")}).status, 404);
}

TEST_F(RefServerTest, GetSessionChecksTheToken)
{
    const Account& a = server.account();
    // A key the server knows but that belongs to another account, for the cross-account cases.
    Account other = server.makeAccount("other-account", 5151, 88);
    const long long now = std::time(nullptr);
    const std::string node = std::to_string(a.node);
    // Each case changes one thing from a good token. The codes set apart an unknown key id
    // (-32001), a token that cannot be read (-32002), the wrong account or node (-32003), and a
    // time out of range (-32004). The table puts the age limit between 540 and 606 seconds.
    struct Case {
        const char* what;
        std::string keyId;
        std::string token;
        long long wantError; // 0: a session
    } cases[] = {
        {"good token", std::to_string(a.keyId), server.token(now, a.id, node, a.publicKey), 0},
        {"good token, 9 minutes old", std::to_string(a.keyId), server.token(now - 540, a.id, node, a.publicKey), 0},
        {"unknown key id", "999999", server.token(now, a.id, node, a.publicKey), -32001},
        {"encrypted with another account's key", std::to_string(a.keyId),
         server.token(now, a.id, node, other.publicKey), -32002},
        {"another account's key id", std::to_string(other.keyId), server.token(now, a.id, node, other.publicKey),
         -32003},
        {"another node", std::to_string(a.keyId), server.token(now, a.id, "4243", a.publicKey), -32003},
        {"stale time", std::to_string(a.keyId), server.token(now - 601 - 5, a.id, node, a.publicKey), -32004},
        {"time from the future", std::to_string(a.keyId), server.token(now + 3600, a.id, node, a.publicKey), -32004},
        {"not base64", std::to_string(a.keyId), "%%%not base64%%%", -32002},
        {"base64 of garbage", std::to_string(a.keyId), "aGVsbG8gd29ybGQ=", -32002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json r = server.rpc("get_session", "{\"key_id\": \"" + c.keyId + "\", \"token\": \"" + c.token + "\"}");
        if (c.wantError == 0) {
            std::string id = str(at(r.get(), {"result", "session_id"}));
            EXPECT_EQ(id.size(), 32u) << dumpJson(r.get());
            // A new session appears as a folder with a state.json under the data dir.
            EXPECT_TRUE(fs::is_regular_file(server.dataDir() / "sessions" / id / "state.json"));
        } else {
            EXPECT_EQ(errorCode(r), c.wantError) << dumpJson(r.get());
            EXPECT_FALSE(str(at(r.get(), {"error", "message"})).empty());
            // An error reply must carry no result member at all.
            EXPECT_EQ(at(r.get(), {"result"}), nullptr);
        }
    }
}

TEST_F(RefServerTest, AcceptsBothVersionMemberNamesAndAnIntegerKeyId)
{
    // key_id goes as a number here, while openSession sends it as a string.
    const std::string params =
        "{\"key_id\": " + std::to_string(server.account().keyId) + ", \"token\": \"" + server.token() + "\"}";
    for (const char* version : {"json_rpc", "jsonrpc"}) {
        Json r = server.rpc("get_session", params, version);
        EXPECT_EQ(str(at(r.get(), {"result", "session_id"})).size(), 32u) << version << ": " << dumpJson(r.get());
        // The reply uses jsonrpc whichever name the request used.
        EXPECT_EQ(str(at(r.get(), {"jsonrpc"})), "2.0");
        EXPECT_EQ(num(at(r.get(), {"id"})), 1);
    }
}

TEST_F(RefServerTest, ResumesWithContentRangeAfterADroppedConnection)
{
    const std::string session = server.openSession();
    const std::string data = randomBytes(5000);
    // The next upload is cut after 1000 bytes, and the server keeps those.
    Json ok = server.control(R"({"action":"drop","after_bytes":1000})");
    ASSERT_TRUE(json_is_true(at(ok.get(), {"ok"})));

    HttpReply first = server.put(session, "report.pdf", data);
    EXPECT_NE(first.code, CURLE_OK) << "the connection should have been dropped, got status " << first.status;
    EXPECT_EQ(server.propfind(session, "report.pdf"), 1000);

    // End-exclusive range: start 1000, end 5000, total 5000, for a 4000-byte body. A resumed file
    // answers 200, while a new one answers 201.
    HttpReply rest = server.put(session, "report.pdf", data.substr(1000), "bytes 1000-5000/5000");
    EXPECT_EQ(rest.code, CURLE_OK);
    EXPECT_EQ(rest.status, 200) << rest.body;
    EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "report.pdf")), data));
    EXPECT_EQ(server.propfind(session, "report.pdf"), 5000);
}

TEST_F(RefServerTest, RefusesAContentRangeThatDoesNotStartAtTheStoredLength)
{
    const std::string session = server.openSession();
    const std::string data = randomBytes(3000);
    ASSERT_EQ(server.put(session, "a.bin", data.substr(0, 1000)).status, 201);
    // Only a start equal to the 1000 stored bytes is accepted. Other starts get 416, and a wrong
    // total or form gets 400.
    struct Case {
        const char* range;
        size_t start; // of the body sent
        long status;
    } cases[] = {
        {"bytes 500-3000/3000", 500, 416},                                        // behind what is stored
        {"bytes 2000-3000/3000", 2000, 416},                                      // ahead of it
        {"bytes 0-3000/3000", 0, 416},       {"bytes 1000-3000/9999", 1000, 400}, // does not match the body length
        {"lines 1000-3000/3000", 1000, 400}, {"bytes 1000-3000", 1000, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(server.put(session, "a.bin", data.substr(c.start), std::string(c.range)).status, c.status);
        // Checked after every case: a refused range must leave the first 1000 bytes as they were.
        EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "a.bin")), data.substr(0, 1000)))
            << "nothing written";
    }
    // The standard form, last byte index after the dash, is taken too.
    EXPECT_EQ(server.put(session, "a.bin", data.substr(1000), std::string("bytes 1000-2999/3000")).status, 200);
    EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "a.bin")), data));
}

TEST_F(RefServerTest, SessionStateReportsNamesSizesAndDigestsOfTheStoredBytes)
{
    const std::string session = server.openSession();
    // two is a single byte, and the second name is not ASCII.
    const std::string one = randomBytes(12345), two = randomBytes(1);
    ASSERT_EQ(server.put(session, "one file.pdf", one).status, 201);
    ASSERT_EQ(server.put(session, "zwei-ü.txt", two).status, 201);
    // Lists only one of the two stored files, yet the reply must report both.
    Json r = server.rpc("session_state", "{\"id\": \"" + session +
                                             "\", \"files\": [{\"name\": \"one file.pdf\", \"sz\": 12345, "
                                             "\"sha1\": \"" +
                                             sha1Hex(one) + "\"}], \"upload_completed\": true}");
    EXPECT_EQ(str(at(r.get(), {"result", "result"})), "OK") << dumpJson(r.get());
    EXPECT_EQ(json_array_size(at(r.get(), {"result", "files"})), 2u);
    for (auto [name, bytes] : {std::pair{"one file.pdf", &one}, std::pair{"zwei-ü.txt", &two}}) {
        const json_t* f = fileEntry(r, name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(num(at(f, {"sz"})), (long long)bytes->size());
        EXPECT_EQ(str(at(f, {"sha1"})), sha1Hex(*bytes));
    }
    // The uri of "propfind" carries the name as it is, not URL-encoded.
    EXPECT_EQ(server.propfind(session, "zwei-ü.txt"), 1);
    // A name never sent reports len 0 rather than an error. An unknown session id gets -32010.
    EXPECT_EQ(server.propfind(session, "never-sent.pdf"), 0);
    EXPECT_EQ(errorCode(server.rpc("session_state", sessionStateParams("0123456789abcdef0123456789abcdef"))), -32010);
}

TEST_F(RefServerTest, SessionStateDigestsFollowEveryWayTheBytesArrive)
{
    // The server hashes bytes as they arrive; each case leaves the file in a state whose digest
    // must still be exactly that of the bytes on disk.
    const std::string session = server.openSession();
    // randomBytes is seeded by its size, so dropping the first of 300001 bytes gives data of the
    // same length with other content.
    const std::string data = randomBytes(300000), other = randomBytes(300001).substr(1); // same size, other bytes
    const std::string total = "/" + std::to_string(data.size());
    auto put = [&](const std::string& name, const std::string& bytes, std::optional<std::string> range = std::nullopt) {
        return server.put(session, name, bytes, std::move(range)).status;
    };

    EXPECT_EQ(put("whole.bin", data), 201);
    // A range over the whole file from 0, on a new name, is a plain create: 201.
    EXPECT_EQ(put("ranged.bin", data, "bytes 0-" + std::to_string(data.size()) + total), 201);
    EXPECT_EQ(put("chunks.bin", data.substr(0, 1000)), 201);
    EXPECT_EQ(put("chunks.bin", data.substr(500, 1000), "bytes 500-1500/1500"), 416) << "refused, nothing written";
    EXPECT_EQ(put("chunks.bin", data.substr(1000), "bytes 1000-" + std::to_string(data.size()) + total), 200);
    // path limits the drop to resumed.bin, so the other uploads pass.
    server.control(R"({"action":"drop","after_bytes":70000,"path":"resumed.bin"})");
    EXPECT_NE(server.put(session, "resumed.bin", data).code, CURLE_OK);
    EXPECT_EQ(put("resumed.bin", data.substr(70000), "bytes 70000-" + std::to_string(data.size()) + total), 200);
    EXPECT_EQ(put("replaced.bin", other), 201);
    // A whole PUT onto an existing name replaces its content and answers 200.
    EXPECT_EQ(put("replaced.bin", data), 200);
    EXPECT_EQ(put("behind.bin", other), 201);
    // Changed on disk behind the server's back, same size: the digest comes from the disk.
    cvtest::writeFile(server.storedFile(session, "behind.bin"), data);
    // The rewritten file keeps its size, and its time is set an hour back.
    fs::last_write_time(server.storedFile(session, "behind.bin"), fs::file_time_type::clock::now() - 1h);
    EXPECT_EQ(put("empty.bin", ""), 201);

    Json r = server.rpc("session_state", sessionStateParams(session));
    for (const char* name : {"whole.bin", "ranged.bin", "chunks.bin", "resumed.bin", "replaced.bin", "behind.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(num(at(fileEntry(r, name), {"sz"})), (long long)data.size()) << dumpJson(r.get());
        EXPECT_EQ(str(at(fileEntry(r, name), {"sha1"})), sha1Hex(data));
    }
    // The empty file must report the digest of zero bytes.
    EXPECT_EQ(str(at(fileEntry(r, "empty.bin"), {"sha1"})), sha1Hex(""));

    // A session_state between two parts of a file does not end its running digest.
    EXPECT_EQ(put("late.bin", data.substr(0, 5000)), 201);
    Json half = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(fileEntry(half, "late.bin"), {"sha1"})), sha1Hex(data.substr(0, 5000)));
    EXPECT_EQ(put("late.bin", data.substr(5000), "bytes 5000-" + std::to_string(data.size()) + total), 200);
    Json full = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(fileEntry(full, "late.bin"), {"sha1"})), sha1Hex(data));
}

TEST_F(RefServerTest, LargeBodiesAreHashedExactlyWholeOrCutShort)
{
    // Large enough to be hashed aside from the receiving (more than 4 MiB, several pieces, a short last one).
    const std::string session = server.openSession();
    // 6 MiB + 12345 = 6303801 bytes.
    const std::string data = randomBytes(6 * 1024 * 1024 + 12345);
    const std::string total = "/" + std::to_string(data.size());
    EXPECT_EQ(server.put(session, "whole.bin", data).status, 201);
    // 5 MiB + 7 = 5242887, a cut that is not on a MiB boundary.
    const size_t cut = 5 * 1024 * 1024 + 7;
    server.control(R"({"action":"drop","after_bytes":)" + std::to_string(cut) + R"(,"path":"cut.bin"})");
    EXPECT_NE(server.put(session, "cut.bin", data).code, CURLE_OK);
    Json half = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(fileEntry(half, "cut.bin"), {"sha1"})), sha1Hex(data.substr(0, cut)));
    EXPECT_EQ(server
                  .put(session, "cut.bin", data.substr(cut),
                       "bytes " + std::to_string(cut) + "-" + std::to_string(data.size()) + total)
                  .status,
              200);
    Json r = server.rpc("session_state", sessionStateParams(session));
    for (const char* name : {"whole.bin", "cut.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(num(at(fileEntry(r, name), {"sz"})), (long long)data.size()) << dumpJson(r.get());
        EXPECT_EQ(str(at(fileEntry(r, name), {"sha1"})), sha1Hex(data));
    }
}

TEST_F(RefServerTest, EndSessionCompletesOrDiscardsAndRecentUploadsListsCompletedOnesNewestFirst)
{
    // Two sessions are completed, each with two files and a session_state before end_session.
    std::vector<std::string> done;
    for (int i = 0; i < 2; ++i) {
        std::string s = server.openSession();
        ASSERT_EQ(server.put(s, "doc" + std::to_string(i) + ".pdf", randomBytes(100)).status, 201);
        ASSERT_EQ(server.put(s, "extra.txt", randomBytes(10)).status, 201);
        server.rpc("session_state", sessionStateParams(s));
        Json end = server.rpc("end_session", "{\"id\": \"" + s + "\"}");
        EXPECT_EQ(at(end.get(), {"error"}), nullptr) << dumpJson(end.get());
        done.push_back(s);
        std::this_thread::sleep_for(1100ms); // distinct upload times
    }
    std::string discarded = server.openSession();
    ASSERT_EQ(server.put(discarded, "gone.pdf", randomBytes(100)).status, 201);
    Json end = server.rpc("end_session", "{\"id\": \"" + discarded + "\", \"discard\": true}");
    EXPECT_EQ(at(end.get(), {"error"}), nullptr);
    // Discarding deletes the stored files and closes the session. Later PUTs get 409, and a
    // completed session cannot be discarded (-32011).
    EXPECT_FALSE(fs::exists(server.storedFile(discarded, "gone.pdf")));
    EXPECT_EQ(server.put(discarded, "late.pdf", "x").status, 409) << "a closed session takes no uploads";
    EXPECT_EQ(errorCode(server.rpc("end_session", "{\"id\": \"" + done[0] + "\", \"discard\": true}")), -32011);

    const std::string account = server.account().id;
    // Filtered by account and by uploader_id set to the account's node. The newest session comes
    // first.
    Json r = server.rpc("recent_uploads",
                        "{\"account\": \"" + account +
                            "\", \"pstatus\": true, \"uploader_id\": " + std::to_string(server.account().node) + "}",
                        "jsonrpc");
    const json_t* list = at(r.get(), {"result"});
    ASSERT_EQ(json_array_size(list), 2u) << dumpJson(r.get());
    EXPECT_EQ(str(at(json_array_get(list, 0), {"cvid"})), done[1]);
    EXPECT_EQ(str(at(json_array_get(list, 1), {"cvid"})), done[0]);
    const json_t* first = json_array_get(list, 0);
    EXPECT_EQ(str(at(json_array_get(at(first, {"documents"}), 0), {"file"})), "doc1.pdf");
    EXPECT_EQ(str(at(json_array_get(at(first, {"documents"}), 1), {"file"})), "extra.txt");
    EXPECT_GT(num(at(first, {"uploaded"})), 0);
    EXPECT_FALSE(str(at(first, {"sts"})).empty());
    EXPECT_TRUE(json_is_integer(at(first, {"status_code"})));
    // letter_count matches the session's two files.
    EXPECT_EQ(num(at(first, {"letter_count"})), 2);

    Json otherNode =
        server.rpc("recent_uploads", "{\"account\": \"" + account + "\", \"pstatus\": true, \"uploader_id\": 1}");
    EXPECT_EQ(json_array_size(at(otherNode.get(), {"result"})), 0u);
    Json allNodes = server.rpc("recent_uploads", "{\"account\": \"" + account + "\", \"pstatus\": true}");
    EXPECT_EQ(json_array_size(at(allNodes.get(), {"result"})), 2u);
    Json otherAccount = server.rpc("recent_uploads", R"({"account": "nobody", "pstatus": true})");
    EXPECT_EQ(json_array_size(at(otherAccount.get(), {"result"})), 0u);
}
TEST_F(RefServerTest, RefusesBadFileNames)
{
    const std::string session = server.openSession();
    // Sent raw, bypassing put's encoding: dot segments, encoded slashes, an empty name, an encoded
    // NUL and a bad escape. Each must get a 4xx.
    for (const char* target : {"..", "%2E%2E", "a%2Fb", "..%2F..%2Fetc", "", "x%00y", "%zz"}) {
        SCOPED_TRACE(target);
        HttpRequest put{"PUT", server.url("direct_upload/" + session + "/" + target)};
        put.body = "data";
        HttpReply r = http(put);
        EXPECT_GE(r.status, 400);
        EXPECT_LT(r.status, 500);
    }
    // The files folder must still be empty.
    EXPECT_EQ(fs::directory_iterator(server.dataDir() / "sessions" / session / "files"), fs::directory_iterator());
    EXPECT_EQ(server.put("0123456789abcdef0123456789abcdef", "a.pdf", "x").status, 404) << "unknown session";
    EXPECT_EQ(server.put("../../x", "a.pdf", "x").status, 404);
    // A uri that climbs out of the session is refused as invalid params.
    Json r = server.rpc("propfind", "{\"uri\": \"/direct_upload/" + session + "/../state.json\"}");
    EXPECT_EQ(errorCode(r), -32602);
}

TEST_F(RefServerTest, BadJsonGetsAJsonRpcError)
{
    // -32700 for a parse error, -32600 for a wrong shape or version, -32601 for an unknown method,
    // -32602 for bad params. The HTTP status stays 200 in every case.
    struct Case {
        const char* body;
        long long code;
    } cases[] = {
        {"{not json", -32700},
        {"", -32700},
        {"[1,2]", -32600},
        {R"({"id":1,"method":"get_session","params":{}})", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"get_session"})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":"fly"})", -32601},
        {R"({"jsonrpc":"2.0","id":1,"method":"get_session","params":[1]})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"get_session","params":{"token":"x"}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"propfind","params":{"uri":5}})", -32602},
        {R"({"jsonrpc":"2.0","id":1,"method":"recent_uploads","params":{}})", -32602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = server.post("publicinterface/jsonrpc", c.body);
        EXPECT_EQ(r.status, 200);
        Json reply = parseJson(r.body);
        EXPECT_EQ(num(at(reply.get(), {"error", "code"})), c.code) << r.body;
        EXPECT_EQ(str(at(reply.get(), {"jsonrpc"})), "2.0");
    }
    // 2 << 20 is 2 MiB of spaces, refused with 413.
    EXPECT_EQ(server.post("publicinterface/jsonrpc", std::string(2 << 20, ' ')).status, 413) << "bodies are bounded";
    HttpRequest big{"GET", server.url("publicinterface/conn_test")};
    // A single 20000-byte header is refused with 431.
    big.headers = {"X-Big: " + std::string(20000, 'a')};
    EXPECT_EQ(http(big).status, 431) << "headers are bounded";
    EXPECT_EQ(http({"GET", server.url("publicinterface/conn_test")}).status, 200) << "and the server goes on";
}

TEST_F(RefServerTest, ChunkedUploadsAreStoredToo)
{
    const std::string session = server.openSession();
    const std::string data = randomBytes(300000);
    HttpRequest put{"PUT", server.url("direct_upload/" + session + "/chunked.bin")};
    put.body = data;
    // With chunked set, http gives libcurl no size, so the body goes with chunked transfer coding.
    put.chunked = true;
    HttpReply r = http(put);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "chunked.bin")), data));
}

TEST_F(RefServerTest, EightUploadsAreServedAtOnce)
{
    // Each upload sends half its body and pauses; all eight must have bytes stored while every
    // one of them is still open.
    const std::string session = server.openSession();
    const std::string data = randomBytes(1 << 20);
    constexpr int kUploads = 8;
    struct Up {
        CURL* h = nullptr;
        size_t pos = 0;
        bool paused = false;
        std::string reply;
        const std::string* data;
    } ups[kUploads];
    // Hands out bytes until half the body is sent, then pauses once. The paused flag keeps it from
    // pausing again, so after the resume it reads to the end.
    auto readPart = [](char* buf, size_t size, size_t count, void* user) -> size_t {
        auto* u = static_cast<Up*>(user);
        if (u->pos >= u->data->size() / 2 && !u->paused) {
            u->paused = true;
            return CURL_READFUNC_PAUSE;
        }
        size_t n = std::min(size * count, u->data->size() - u->pos);
        memcpy(buf, u->data->data() + u->pos, n);
        u->pos += n;
        return n;
    };
    auto sink = [](char* d, size_t s, size_t c, void* user) -> size_t {
        static_cast<std::string*>(user)->append(d, s * c);
        return s * c;
    };
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (int i = 0; i < kUploads; ++i) {
        Up& u = ups[i];
        u.data = &data;
        u.h = curl_easy_init();
        curl_easy_setopt(u.h, CURLOPT_URL, server.url("direct_upload/" + session + "/p" + std::to_string(i)).c_str());
        curl_easy_setopt(u.h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(u.h, CURLOPT_INFILESIZE_LARGE, curl_off_t(data.size()));
        // The unary plus turns each captureless lambda into a plain function pointer, which the
        // variadic curl_easy_setopt needs.
        curl_easy_setopt(u.h, CURLOPT_READFUNCTION, +readPart);
        curl_easy_setopt(u.h, CURLOPT_READDATA, &u);
        curl_easy_setopt(u.h, CURLOPT_WRITEFUNCTION, +sink);
        curl_easy_setopt(u.h, CURLOPT_WRITEDATA, &u.reply);
        curl_easy_setopt(u.h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(u.h, CURLOPT_TIMEOUT, 60L);
        curl_multi_add_handle(multi, u.h);
    }
    auto allHalfStored = [&] {
        for (int i = 0; i < kUploads; ++i) {
            std::error_code ec;
            // A missing file sets ec, which also counts as not yet.
            if (fs::file_size(server.storedFile(session, "p" + std::to_string(i)), ec) < data.size() / 2 || ec)
                return false;
        }
        return true;
    };
    // An upload may have its half stored before its read callback has paused it; resumed before
    // that, it would pause for good afterwards.
    auto allPaused = [&] { return std::all_of(std::begin(ups), std::end(ups), [](const Up& u) { return u.paused; }); };
    int running = 1;
    // Both phases share one 30 s deadline.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Pumps the multi handle, waiting up to 20 ms for activity, until every upload is paused with
    // half its body stored.
    while (!(allHalfStored() && allPaused()) && std::chrono::steady_clock::now() < deadline) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    ASSERT_TRUE(allHalfStored()) << "not every upload got its first half stored while the others were open";
    ASSERT_TRUE(allPaused());
    // CURLPAUSE_CONT resumes sending, and each read callback then supplies the second half.
    for (Up& u : ups)
        curl_easy_pause(u.h, CURLPAUSE_CONT);
    // Runs until every transfer has finished or the deadline passes.
    while (running && std::chrono::steady_clock::now() < deadline) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    for (int i = 0; i < kUploads; ++i) {
        long status = 0;
        curl_easy_getinfo(ups[i].h, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 201) << i;
        EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "p" + std::to_string(i))), data)) << i;
        curl_multi_remove_handle(multi, ups[i].h);
        curl_easy_cleanup(ups[i].h);
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
}

TEST(RefServerRestart, StoredBytesAndCompletedSessionsSurviveARestart)
{
    // This test has its own RefServer, so it can stop and restart it on the same data folder.
    RefServer server;
    server.start();
    const std::string data = randomBytes(20000);
    const std::string session = server.openSession();
    const std::string completed = server.openSession();
    ASSERT_EQ(server.put(completed, "done.pdf", "done").status, 201);
    server.rpc("end_session", "{\"id\": \"" + completed + "\"}");
    // big.bin is cut after 7000 bytes, leaving a partial file to resume after the restart.
    server.control(R"({"action":"drop","after_bytes":7000})");
    EXPECT_NE(server.put(session, "big.bin", data).code, CURLE_OK);
    EXPECT_EQ(server.stop(SIGTERM), 0) << "SIGTERM stops it cleanly";

    // Same data folder, and url follows whatever port the new process reports.
    server.start();
    EXPECT_EQ(server.propfind(session, "big.bin"), 7000);
    HttpReply rest = server.put(session, "big.bin", data.substr(7000), "bytes 7000-20000/20000");
    EXPECT_EQ(rest.status, 200) << rest.body;
    Json state = server.rpc("session_state", sessionStateParams(session));
    EXPECT_EQ(str(at(fileEntry(state, "big.bin"), {"sha1"})), sha1Hex(data));
    Json recent = server.rpc("recent_uploads", "{\"account\": \"" + server.account().id + "\", \"pstatus\": true}");
    ASSERT_EQ(json_array_size(at(recent.get(), {"result"})), 1u);
    EXPECT_EQ(str(at(json_array_get(at(recent.get(), {"result"}), 0), {"cvid"})), completed);
    EXPECT_EQ(server.put(completed, "more.pdf", "x").status, 409) << "still closed after the restart";
    EXPECT_EQ(server.stop(SIGINT), 0) << "SIGINT stops it cleanly";
}

TEST(RefServerTls, ServesHttpsWithTheTestCertificate)
{
    RefServer::Options options;
    options.tls = true;
    RefServer server(options);
    server.start();
    HttpRequest conn{"GET", server.url("publicinterface/conn_test")};
    conn.caInfo = server.caFile();
    EXPECT_EQ(http(conn).status, 200);
    HttpRequest untrusted{"GET", server.url("publicinterface/conn_test")};
    EXPECT_NE(http(untrusted).code, CURLE_OK) << "the throw-away CA is trusted only when given";

    const std::string session = server.openSession();
    const std::string data = randomBytes(3 << 20);
    // 1048576 is 1 MiB of the 3 MiB (3145728-byte) body, and the resume range starts there.
    server.control(R"({"action":"drop","after_bytes":1048576})");
    EXPECT_NE(server.put(session, "tls.bin", data).code, CURLE_OK);
    EXPECT_EQ(server.propfind(session, "tls.bin"), 1048576);
    EXPECT_EQ(server.put(session, "tls.bin", data.substr(1048576), "bytes 1048576-3145728/3145728").status, 200);
    EXPECT_TRUE(sameBytes(cvtest::readFile(server.storedFile(session, "tls.bin")), data));
}

TEST(RefServerLimits, RefusesUploadsOverTheConfiguredSize)
{
    RefServer::Options options;
    // With a limit of 1000, a 1000-byte body is stored and a 1001-byte one gets 413.
    options.extraArgs = {"--max-upload", "1000"};
    RefServer server(options);
    server.start();
    const std::string session = server.openSession();
    EXPECT_EQ(server.put(session, "small", std::string(1000, 'a')).status, 201);
    EXPECT_EQ(server.put(session, "large", std::string(1001, 'a')).status, 413);
    HttpRequest chunked{"PUT", server.url("direct_upload/" + session + "/chunked")};
    chunked.body = std::string(5000, 'b');
    chunked.chunked = true;
    HttpReply r = http(chunked);
    // With no size sent up front, either a 413 or a broken connection counts as a refusal.
    EXPECT_TRUE(r.status == 413 || r.code != CURLE_OK) << r.status;
}
