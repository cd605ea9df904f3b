// The service in this process with the real upload session against refserver, where a test
// needs to see inside: the pause a server ordered, and the waits an item asked for.
#include "service/upload/Uploader.h"
#include "tests/integration/refserver/RefServerHarness.h"
#include "tests/integration/service_core/ServiceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

using namespace cvtest;
using rstest::RefServer;

// The service log's lines that mention the text.
std::string logLinesWith(const std::string& text)
{
    std::istringstream log(serviceLog());
    std::string lines;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos)
            lines += line + "\n";
    return lines;
}

struct ServerOrders : ::testing::Test {
    RefServer server;
    ServiceFolders folders;
    WaitRecorder waits; // outlives the service
    std::optional<CVZuziSvc> svc;
    std::thread loop;

    ServerOrders()
    {
        truncateServiceLog();
        server.start();
    }
    ~ServerOrders() override
    {
        if (loop.joinable()) {
            svc->stopSvc();
            loop.join();
        }
    }
    void start(int uploadThreads = 2)
    {
        const rstest::Account& a = server.account();
        json::Object cfg;
        cfg.set("AccountId", a.id).set("SpoolerId", a.node).set("KeyId", a.keyId);
        cfg.set("PublicKey", readFile(a.publicKey)).set("SrvURL", server.url("")).set("SrvURL2", server.url(""));
        cfg.set("ReceiveFolder", folders.in.string()).set("SpoolFolder", folders.out.string());
        cfg.set("BackupFolder", folders.backup.string()).set("BackupExpireSecs", 4294967295LL);
        cfg.set("ConcurrentUploads", uploadThreads);
        ASSERT_TRUE(Platform::inst().saveCfg(cfg, Platform::inst().defCfgPath()));
        svc.emplace(&Uploader::make);
        ASSERT_TRUE(svc->initSvc());
        loop = std::thread([this] { svc->runSvc(); });
        ASSERT_TRUE(waitFor([&] { return !svc->paused(); }, 10s));
    }
    bool runsWithTheLatest()
    {
        return waitFor([&] { return svc->config().runIsLatest() && !svc->paused(); }, 20s);
    }
    void drop(const std::string& name, const std::string& content = "content")
    {
        writeFile(folders.root.path() / "aside", content);
        fs::rename(folders.root.path() / "aside", folders.in / name);
    }
    // The state of every session the server knows: "open", "completed" or "discarded".
    std::vector<std::string> sessionStates() const
    {
        std::vector<std::string> states;
        for (const fs::directory_entry& session : fs::directory_iterator(server.dataDir() / "sessions"))
            states.push_back(rstest::str(rstest::at(rstest::parseJson(readFile(session.path() / "state.json")).get(), {"state"})));
        return states;
    }
};

TEST_F(ServerOrders, APauseLastsAtLeastNinetySecondsAndANegativeOneForEver)
{
    const std::pair<const char*, std::uint32_t> cases[] = {{"30", 90}, {"600", 600}, {"-1", 276'825'600}};
    for (const auto& [ordered, lasts] : cases) {
        SCOPED_TRACE(ordered);
        start();
        server.control(std::string(R"({"action":"reconfig","reconfig":{"service_stop":)") + ordered + "}}");
        drop("held.pdf");
        ASSERT_TRUE(waitForLog("Svc paused. Listenning for UI requests only")) << serviceLog();
        EXPECT_EQ(svc->pauseSecs(), lasts);
        svc->stopSvc();
        loop.join();
        truncateServiceLog();
    }
}

TEST_F(ServerOrders, AnEndSessionThatFailsOnTheWayIsRetried)
{
    waits.shorten(10);
    start();
    server.control(R"({"action":"status","status":503,"rpc":"end_session","count":2})");
    drop("closed.pdf");
    ASSERT_TRUE(waitForLog("Upload of " + quoted(folders.out / "closed.pdf") + " took")) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return sessionStates() == std::vector<std::string>{"completed"}; }, 10s)) << serviceLog();
    EXPECT_EQ(waits.secs(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(logHas("Encountered error while finalizing upload session"));
    EXPECT_TRUE(fs::exists(folders.backup / "closed.pdf"));
}

TEST_F(ServerOrders, AnEndSessionThatTheServerRefusesIsNotRetried)
{
    waits.shorten(10);
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"action":"status","status":400,"rpc":"end_session"})", "Ignored error while calling end session"},
        {R"({"action":"status","status":200,"rpc":"end_session",)"
         R"("body":"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32011,\"message\":\"refused\"}}"})",
         "Ignored end session server error response"},
    };
    for (const auto& [refusal, logged] : refusals) {
        SCOPED_TRACE(refusal);
        start();
        server.control(refusal);
        drop("refused.pdf");
        ASSERT_TRUE(waitForLog("Encountered error while finalizing upload session")) << serviceLog();
        EXPECT_EQ(waits.secs(), std::vector<std::int64_t>{});
        EXPECT_TRUE(logHas(logged)) << serviceLog();
        const std::vector<std::string> states = sessionStates();
        EXPECT_EQ(std::count(states.begin(), states.end(), "completed"), 0) << "asked once, and not again";
        EXPECT_TRUE(fs::exists(folders.backup / "refused.pdf")) << "verified: kept as uploaded";
        svc->stopSvc();
        loop.join();
        server.control(R"({"action":"reset"})");
        fs::remove(folders.backup / "refused.pdf");
        truncateServiceLog();
    }
}

TEST_F(ServerOrders, UnderServerErrorsOnAThirdOfAllCallsNoDocumentIsLostOrDoubled)
{
    waits.shorten(1'000'000); // every retry at once: the item waits, not the test
    start(4);
    server.control(R"({"action":"status","status":500,"chance":0.333,"count":-1})");
    constexpr int DOCUMENTS = 200;
    for (int i = 0; i < DOCUMENTS; ++i)
        drop("doc-" + std::to_string(i) + ".pdf", "content " + std::to_string(i));
    const bool allBackedUp = waitFor(
        [&] { return std::distance(fs::directory_iterator(folders.backup), fs::directory_iterator()) == DOCUMENTS; },
        120s, 100ms);
    svc->stopSvc();
    loop.join();
    ASSERT_TRUE(allBackedUp) << serviceLog();
    // The server writes a session's state shortly after answering.
    std::map<std::string, std::vector<std::string>> documents;
    waitFor([&] { return (documents = server.verifiedDocuments()).size() >= DOCUMENTS; }, 10s, 100ms);
    for (int i = 0; i < DOCUMENTS; ++i) {
        const std::string name = "doc-" + std::to_string(i) + ".pdf";
        ASSERT_EQ(documents.count(name), 1u) << name << " is not held verified at the server\n" << logLinesWith(name);
        EXPECT_EQ(documents.at(name), std::vector<std::string>{"content " + std::to_string(i)}) << name;
    }
}

// The times (ms) at which the server received the calls of a JSON-RPC method.
std::vector<long long> callTimes(const RefServer& server, const std::string& rpc)
{
    std::vector<long long> times;
    const rstest::Json log = server.requestLog();
    const json_t* entries = rstest::at(log.get(), {"entries"});
    for (size_t i = 0; i < json_array_size(entries); ++i) {
        const json_t* e = json_array_get(entries, i);
        if (const json_t* method = json_object_get(e, "rpc"); method && rstest::str(method) == rpc)
            times.push_back(json_integer_value(json_object_get(e, "time")));
    }
    return times;
}

TEST_F(ServerOrders, AClientSaveDuringAServerCallThatCarriesAReconfigKeepsBothChanges)
{
    start();
    server.control(R"({"action":"reconfig","reconfig":{"enable_remote_clients":true}})");
    server.control(R"({"action":"delay","ms":3000,"rpc":"get_session"})");
    drop("carrier.pdf");
    ASSERT_TRUE(waitForLog("Starting upload for")) << serviceLog();
    const auto keepFor7200 = [](Settings& s) {
        json::Object cfg = s.serialize();
        cfg.set("BackupExpireSecs", 7200);
        s = Settings(cfg);
        return true;
    };
    EXPECT_EQ(svc->saveSettings(keepFor7200), CVZuziSvc::Save::Applying);
    ASSERT_TRUE(waitFor([&] { return svc->config().latest()->allowRemote(); }, 20s)) << serviceLog();
    ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    const json::Object file = Platform::inst().loadCfg(Platform::inst().defCfgPath()).asObject();
    EXPECT_EQ(file.get("BackupExpireSecs").intOrZero(), 7200);
    EXPECT_TRUE(file.get("AllowRemoteConfig").isTrue());
    EXPECT_EQ(svc->settings().backupExpireSecs(), 7200u);
    EXPECT_TRUE(svc->settings().allowRemote());
    EXPECT_TRUE(waitFor([&] { return fs::exists(folders.backup / "carrier.pdf"); }, 20s)) << serviceLog();
}

TEST_F(ServerOrders, EndSessionRetriesKeepTheirWaitsWhileTheServiceTakesANewConfiguration)
{
    start();
    server.control(R"({"action":"reconfig","reconfig":{"enable_remote_clients":true}})");
    server.control(R"({"action":"status","status":503,"rpc":"end_session","count":2})");
    drop("closed.pdf");
    ASSERT_TRUE(waitForLog("Upload of " + quoted(folders.out / "closed.pdf") + " took")) << serviceLog();
    EXPECT_TRUE(logHas("Svc changing state from running to reconfigurating"));
    EXPECT_TRUE(waitFor([&] { return sessionStates() == std::vector<std::string>{"completed"}; }, 10s)) << serviceLog();
    const std::vector<long long> times = callTimes(server, "end_session");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 1000) << "waited 1 s";
    EXPECT_GE(times[2] - times[1], 2000) << "then 2 s";
}

// Descriptors, sockets and resident memory of this process.
struct Footprint {
    int descriptors = 0;
    int sockets = 0;
    long rssKiB = 0;
    static Footprint now()
    {
        Footprint f;
        for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
            ++f.descriptors;
            std::error_code ec;
            f.sockets += fs::read_symlink(fd.path(), ec).string().starts_with("socket:") ? 1 : 0;
        }
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        f.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
        return f;
    }
};

TEST_F(ServerOrders, RunsThatEndLeaveNoDescriptorsConnectionsOrMemoryBehind)
{
    start();
    int documents = 0;
    // One document up through a worker's connection, then a save: the run ends, a new one starts.
    const auto reconfigure = [&] {
        const std::string name = "doc-" + std::to_string(++documents) + ".pdf";
        drop(name);
        ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / name); }, 20s)) << serviceLog();
        ASSERT_EQ(svc->saveSettings([](Settings&) { return true; }), CVZuziSvc::Save::Applying);
        ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(reconfigure());
    const Footprint before = Footprint::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_NO_FATAL_FAILURE(reconfigure());
    const Footprint after = Footprint::now();
    EXPECT_LE(after.descriptors, before.descriptors + 3);
    EXPECT_LE(after.sockets, before.sockets + 2);
    EXPECT_LE(after.rssKiB, before.rssKiB + 4096);
}

} // namespace
