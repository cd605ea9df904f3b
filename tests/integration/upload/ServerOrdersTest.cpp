// The service in this process with the real upload session against refserver, where a test
// needs to see inside: the pause a server ordered, and the waits an item asked for.
#include "foundation/inet/ThreadInet.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "tests/integration/upload/RealSessionFixture.h"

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
    // Reads the whole service log again on each call and keeps only the lines holding the text,
    // each ending in a newline; with no match it returns an empty string, which is why callers
    // test presence with EXPECT_NE against "".
    std::istringstream log(serviceLog());
    std::string lines;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos)
            lines += line + "\n";
    return lines;
}

// start() sets the upload thread count first and applies the caller's adjust after it, so an
// adjust may still override ConcurrentUploads; startService then saves the file, starts the run
// and waits until it is not paused.
struct ServerOrders : RealSessionFixture {
    void start(int uploadThreads = 2, const std::function<void(json::Object&)>& adjust = {})
    {
        startService([&](json::Object& cfg) {
            cfg.set("ConcurrentUploads", uploadThreads);
            if (adjust)
                adjust(cfg);
        });
    }
    // Used after a save: it is true once the run works with the newest configuration and is not
    // paused, and false after 20 s.
    bool runsWithTheLatest()
    {
        return waitFor([&] { return svc->config().runIsLatest() && !svc->paused(); }, 20s);
    }
    // The content is written under a name outside the receive folder and then renamed in, so the
    // service finds the item under its name only after all of its bytes are written.
    void drop(const std::string& name, const std::string& content = "content")
    {
        writeFile(folders.root.path() / "aside", content);
        fs::rename(folders.root.path() / "aside", folders.in / name);
    }
    // Saves the configuration again and starts a new run with the default two upload threads; any
    // adjust given to an earlier start() is not applied again.
    void restart()
    {
        stop();
        start();
    }
    // The state of every session the server knows: "open", "completed" or "discarded".
    std::vector<std::string> sessionStates() const
    {
        std::vector<std::string> states;
        for (const fs::directory_entry& session : fs::directory_iterator(server.dataDir() / "sessions"))
            states.push_back(
                rstest::str(rstest::at(rstest::parseJson(readFile(session.path() / "state.json")).get(), {"state"})));
        return states;
    }
};

// Each case pairs the service_stop the server orders with the pause in seconds the service is
// expected to take: 30 is raised to 90, 600 stays 600, and -1 becomes the value used for a pause
// with no end.
TEST_F(ServerOrders, APauseLastsAtLeastNinetySecondsAndANegativeOneForEver)
{
    const std::pair<const char*, std::uint32_t> cases[] = {{"30", 90}, {"600", 600}, {"-1", 276'825'600}};
    for (const auto& [ordered, lasts] : cases) {
        SCOPED_TRACE(ordered);
        start();
        // The reconfig arrives with the server's next answer, and dropping an item makes the
        // service call the server.
        server.control(std::string(R"({"action":"reconfig","reconfig":{"service_stop":)") + ordered + "}}");
        drop("held.pdf");
        ASSERT_TRUE(waitForLog("Svc paused. Listenning for UI requests only")) << serviceLog();
        EXPECT_EQ(svc->pauseSecs(), lasts);
        // The loop thread is joined here because start() in the next case assigns a new thread to
        // loop, and assigning to a joinable std::thread terminates the process.
        svc->stopSvc();
        loop.join();
        // Without this, the next case's waitForLog would match the pause line the previous case
        // left behind.
        truncateServiceLog();
    }
}

TEST_F(ServerOrders, AnEndSessionThatFailsOnTheWayIsRetried)
{
    waits.shorten(10);
    start();
    // end_session answers 503 twice, and the third call goes through.
    server.control(R"({"action":"status","status":503,"rpc":"end_session","count":2})");
    drop("closed.pdf");
    ASSERT_TRUE(waitForLog("Upload of " + logQuoted(folders.out / "closed.pdf") + " took")) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return sessionStates() == std::vector<std::string>{"completed"}; }, 10s)) << serviceLog();
    // The recorder keeps the waits the service asked for even though they are shortened, so this
    // checks that the first two failures led to waits of 1 s and then 2 s.
    EXPECT_EQ(waits.secs(), (std::vector<std::int64_t>{1, 2}));
    // The two transient failures never surface as a failed finalization.
    EXPECT_FALSE(logHas("Encountered error while finalizing upload session"));
    EXPECT_TRUE(fs::exists(folders.backup / "closed.pdf"));
}

TEST_F(ServerOrders, AnEndSessionThatTheServerRefusesIsNotRetried)
{
    waits.shorten(10);
    // Two kinds of refusal: an HTTP 400, and an HTTP 200 whose body is a JSON-RPC error object;
    // each pair also gives the log line expected for it.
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
        // No wait at all was asked for, so the refusal was not retried.
        EXPECT_EQ(waits.secs(), std::vector<std::int64_t>{});
        EXPECT_TRUE(logHas(logged)) << serviceLog();
        const std::vector<std::string> states = sessionStates();
        EXPECT_EQ(std::count(states.begin(), states.end(), "completed"), 0) << "asked once, and not again";
        EXPECT_TRUE(fs::exists(folders.backup / "refused.pdf")) << "verified: kept as uploaded";
        svc->stopSvc();
        loop.join();
        // After each case, the fault is cleared, the backup copy is removed so the next case's
        // exists check sees a new upload, and the log is emptied.
        server.control(R"({"action":"reset"})");
        fs::remove(folders.backup / "refused.pdf");
        truncateServiceLog();
    }
}

TEST_F(ServerOrders, UnderServerErrorsOnAThirdOfAllCallsNoDocumentIsLostOrDoubled)
{
    waits.shorten(1'000'000); // every retry at once: the item waits, not the test
    start(4);
    // Each server call, whether RPC or PUT, fails with 500 at a chance of 0.333, with no limit on
    // how often.
    server.control(R"({"action":"status","status":500,"chance":0.333,"count":-1})");
    constexpr int DOCUMENTS = 200;
    for (int i = 0; i < DOCUMENTS; ++i)
        drop("doc-" + std::to_string(i) + ".pdf", "content " + std::to_string(i));
    // Polls every 100 ms for up to 120 s until the backup folder holds exactly one entry per
    // document.
    const bool allBackedUp = waitFor(
        [&] { return std::distance(fs::directory_iterator(folders.backup), fs::directory_iterator()) == DOCUMENTS; },
        120s, 100ms);
    // The run is stopped before the assertion, so the server's records below are read once the
    // service has stopped calling.
    svc->stopSvc();
    loop.join();
    ASSERT_TRUE(allBackedUp) << serviceLog();
    // The server writes a session's state shortly after answering.
    std::map<std::string, std::vector<std::string>> documents;
    // The result is not checked here; the loop below names each missing or wrong document on its
    // own. documents is assigned anew on every poll.
    waitFor([&] { return (documents = server.verifiedDocuments()).size() >= DOCUMENTS; }, 10s, 100ms);
    for (int i = 0; i < DOCUMENTS; ++i) {
        const std::string name = "doc-" + std::to_string(i) + ".pdf";
        // Exactly one entry means no document was lost; the next check, a single content equal to
        // what was dropped, means none was held twice or altered.
        ASSERT_EQ(documents.count(name), 1u) << name << " is not held verified at the server\n" << logLinesWith(name);
        EXPECT_EQ(documents.at(name), std::vector<std::string>{"content " + std::to_string(i)}) << name;
    }
}

// The times (ms) at which the server received the calls of a JSON-RPC method.
std::vector<long long> callTimes(const RefServer& server, const std::string& rpc)
{
    // Entries without an "rpc" field, such as PUTs, are skipped; the times stay in the order of
    // the request log.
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
    // get_session is held for 3 s, so the client save below happens while the server call carrying
    // the reconfig is still in flight.
    server.control(R"({"action":"delay","ms":3000,"rpc":"get_session"})");
    drop("carrier.pdf");
    ASSERT_TRUE(waitForLog("Starting upload for")) << serviceLog();
    // Edits settings by serializing them, changing one key and building Settings again from the
    // result.
    const auto keepFor7200 = [](Settings& s) {
        json::Object cfg = s.serialize();
        cfg.set("BackupExpireSecs", 7200);
        s = Settings(cfg);
        return true;
    };
    EXPECT_EQ(svc->saveSettings(keepFor7200), CVZuziSvc::Save::Applying);
    ASSERT_TRUE(waitFor([&] { return svc->config().latest()->allowRemote(); }, 20s)) << serviceLog();
    ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    // Both the client's BackupExpireSecs and the server's AllowRemoteConfig must be in the saved
    // file and in the running settings, so neither change overwrote the other.
    const json::Object file = ConfigFiles::loadCfg(ProductPaths::defCfgPath()).asObject();
    EXPECT_EQ(file.get("BackupExpireSecs").intOrZero(), 7200);
    EXPECT_TRUE(file.get("AllowRemoteConfig").isTrue());
    EXPECT_EQ(svc->settings().backupExpireSecs(), 7200u);
    EXPECT_TRUE(svc->settings().allowRemote());
    EXPECT_TRUE(waitFor([&] { return fs::exists(folders.backup / "carrier.pdf"); }, 20s)) << serviceLog();
}

TEST_F(ServerOrders, AServerReconfigurationThatDeletesKeptBackupsIsNotTakenAndABandwidthOneKeepsTheRun)
{
    start();
    writeFile(folders.backup / "kept-1.pdf", "kept");
    writeFile(folders.backup / "kept-2.pdf", "kept");
    // Setting backup_expire_secs to 0 would delete the two kept files, so the whole update is
    // refused, zip_min_files 3 included.
    server.control(R"({"action":"reconfig","reconfig":{"backup_expire_secs":0,"zip_min_files":3}})");
    drop("carrier.pdf");
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / "carrier.pdf"); }, 20s)) << serviceLog();
    EXPECT_NE(logLinesWith("Configuration update received from server not taken: this configuration turns backups "
                           "off (\"BackupExpireSecs\" 0): the service would delete the 2 items kept in " +
                           logQuoted(folders.backup)),
              "")
        << serviceLog();
    // Still the value startService saved, not 0.
    EXPECT_EQ(svc->config().latest()->backupExpireSecs(), 4294967295u);
    // Not 3: no part of the refused update is taken.
    EXPECT_EQ(svc->config().latest()->minFileCountToZip(), 10u) << "nothing of the update is taken";
    EXPECT_TRUE(fs::exists(folders.backup / "kept-1.pdf"));
    EXPECT_TRUE(fs::exists(folders.backup / "kept-2.pdf"));

    // An update that only changes the bandwidth limit is taken, and the run keeps going.
    server.control(R"({"action":"reconfig","reconfig":{"bandwidth_limit":"512k"}})");
    drop("slowed.pdf");
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / "slowed.pdf"); }, 20s)) << serviceLog();
    EXPECT_EQ(svc->config().latest()->bandwidthLimit(), "512k");
    EXPECT_NE(logLinesWith("Upload bandwidth limit now \"512k\""), "") << serviceLog();
    // No state change at all was logged through either update.
    EXPECT_EQ(logLinesWith("Svc changing state"), "") << "the run goes on through both";
    EXPECT_FALSE(svc->paused());
}

// No waits.shorten here, so the retry waits are real and the gaps between the server's receive
// times can be measured.
TEST_F(ServerOrders, EndSessionRetriesKeepTheirWaitsWhileTheServiceTakesANewConfiguration)
{
    start();
    server.control(R"({"action":"reconfig","reconfig":{"enable_remote_clients":true}})");
    server.control(R"({"action":"status","status":503,"rpc":"end_session","count":2})");
    drop("closed.pdf");
    ASSERT_TRUE(waitForLog("Upload of " + logQuoted(folders.out / "closed.pdf") + " took")) << serviceLog();
    // The reconfig makes the service change state while the end_session retries are still pending.
    EXPECT_TRUE(logHas("Svc changing state from running to reconfigurating"));
    EXPECT_TRUE(waitFor([&] { return sessionStates() == std::vector<std::string>{"completed"}; }, 10s)) << serviceLog();
    const std::vector<long long> times = callTimes(server, "end_session");
    // Two failures and one success give three calls; the gaps of at least 1000 ms and then 2000 ms
    // show that the waits were kept through the state change.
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
            // The error code keeps a descriptor that closes during iteration from throwing; its
            // empty path just does not count as a socket.
            std::error_code ec;
            f.sockets += fs::read_symlink(fd.path(), ec).string().starts_with("socket:") ? 1 : 0;
        }
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        // The second field of statm is the resident size in pages.
        statm >> pages >> resident;
        // For example, with 4096-byte pages each page is 4 KiB, so 1000 resident pages give 4000
        // KiB.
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
        // Saving settings unchanged still returns Applying, which ends the run and starts a new
        // one.
        ASSERT_EQ(svc->saveSettings([](Settings&) { return true; }), CVZuziSvc::Save::Applying);
        ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    };
    // Five warm-up runs before the baseline, so one-time allocations and connections are not
    // counted as growth.
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(reconfigure());
    const Footprint before = Footprint::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_NO_FATAL_FAILURE(reconfigure());
    const Footprint after = Footprint::now();
    // Across 200 runs, the growth allowed is at most 3 descriptors and 2 sockets, and at most 4096
    // KiB of resident memory when RSS can be trusted.
    EXPECT_LE(after.descriptors, before.descriptors + 3);
    EXPECT_LE(after.sockets, before.sockets + 2);
    if (cvtest::RSS_TELLS_USE) {
        EXPECT_LE(after.rssKiB, before.rssKiB + 4096);
    }
}

// Backup read-only or full: the document went up once and stays in Outgoing, marked; its move
// is tried again with growing waits, reported, and never leads to another upload, not after a
// restart either. Once the backup can be made, it is.
TEST_F(ServerOrders, AnUploadedItemIsOnlyDisposedOfUntilThatWorksEvenAcrossRestarts)
{
    // Both cases use mount, which needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    const std::string backup = folders.backup.string();
    struct Case {
        const char* name;
        std::vector<std::string> mount;
        std::vector<std::string> breakIt;
        std::vector<std::string> mendIt;
    } cases[] = {
        {"read-only",
         {"mount", "--bind", backup, backup},
         {"mount", "-o", "remount,bind,ro", backup},
         {"mount", "-o", "remount,bind,rw", backup}},
        {"full",
         {"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", backup},
         {"sh", "-c", "cat /dev/zero > " + backup + "/filler"},
         {"rm", backup + "/filler"}},
    };
    waits.shorten(1'000'000);
    // 100,000 random bytes, more than the 256 KiB tmpfs has left once the filler has taken all its
    // space.
    const std::string content = rstest::randomBytes(100'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        truncateServiceLog();
        // The mount point has to exist before mounting.
        fs::create_directories(folders.backup);
        const ScopedMount mounted(c.mount, folders.backup);
        ASSERT_TRUE(mounted.mounted()) << mounted.error();
        run(c.breakIt);
        const std::string name = std::string(c.name) + ".pdf";
        start();
        drop(name, content);
        const std::string item = logQuoted(folders.out / name);
        ASSERT_TRUE(waitForLog("Failed to move uploaded item " + item)) << serviceLog();
        // Mailed once it kept failing (no mail server here: the body is in the log).
        EXPECT_TRUE(waitForLog("The item stays in the outgoing folder and will not be uploaded again")) << serviceLog();
        // After a restart, the service must find the item in Outgoing, marked as done at the
        // server, and only dispose of it instead of uploading it again.
        restart();
        ASSERT_TRUE(waitForLog("The server is done with " + item + " already; it is only disposed of")) << serviceLog();
        run(c.mendIt);
        ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / name); }, 10s)) << serviceLog();
        svc->stopSvc();
        loop.join();
        EXPECT_EQ(readFile(folders.backup / name), content);
        EXPECT_TRUE(fs::is_empty(folders.out)) << "the item and its mark are gone from Outgoing";
        std::map<std::string, std::vector<std::string>> documents;
        // The wait's result is ignored; documents[name] inserts an empty list if the name is
        // missing, so the next check fails with a message instead of throwing.
        waitFor([&] { return (documents = server.verifiedDocuments()).count(name) > 0; }, 10s, 100ms);
        EXPECT_EQ(documents[name], std::vector<std::string>{content}) << "held once, whole";
        // The count covers both runs of this case; clearing the request log lets the next case
        // start again from zero.
        EXPECT_EQ(puts(), 1) << "sent once";
        server.control(R"({"action":"clear_log"})");
    }
}

// Only a positive "retry_after" is an order to wait, and none longer than 7 days: anything else
// is a server error, and the document still goes up; nothing of it ever rejects the item.
TEST_F(ServerOrders, RetryAfterIsTakenOnlyInRange)
{
    struct Case {
        const char* ordered;
        std::int64_t waited; // 0: no server-ordered wait
    } cases[] = {
        {"-1", 0}, {"0", 0}, {"1", 1}, {"604800", 604'800}, {"604801", 604'800}, {"100000000000000000", 604'800}};
    waits.shorten(1'000'000);
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ordered);
        const std::string name = std::string("after") + c.ordered + ".pdf";
        // Dropping the connection after 1000 bytes of a 100,000-byte body makes the PUT fail
        // partway through, and that failure carries the retry_after.
        server.control(R"({"action":"drop","after_bytes":1000})");
        server.control(std::string(R"({"action":"retry_after","retry_after":)") + c.ordered + "}");
        // Only the waits asked for after this index belong to the current case.
        const std::size_t before = waits.asked().size();
        drop(name, rstest::randomBytes(100'000));
        ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / name); }, 30s)) << serviceLog();
        const std::vector<std::int64_t> asked = waits.secs();
        const bool ordered =
            std::find(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), c.waited) != asked.end();
        if (c.waited)
            EXPECT_TRUE(ordered) << "the item waited as ordered";
        else
            EXPECT_TRUE(logHas("Server sent an unusable retry_after " + std::string(c.ordered))) << serviceLog();
        EXPECT_FALSE(logHas("Rejected upload")) << serviceLog();
    }
}

// A PUT refused with the same permanent 4xx in 3 sessions in a row ends the item as rejected,
// with the server's answer; an authorisation refusal is the node's trouble and never does.
TEST_F(ServerOrders, APutRefusedForGoodThreeTimesRejectsTheItem)
{
    struct Case {
        int status;
        bool rejects;
    } cases[] = {{400, true}, {404, true}, {401, false}, {403, false}};
    waits.shorten(1'000'000);
    start();
    // Only alike refusals count: another status starts the count again, and the next PUT the
    // server takes ends the item as sent. (First: the items the cases below leave waiting would
    // take these refusals.)
    for (const int status : {400, 404, 400})
        server.control(R"({"action":"status","method":"PUT","body":"invalid file name","status":)" +
                       std::to_string(status) + "}");
    drop("refused differently.pdf");
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / "refused differently.pdf"); }, 30s)) << serviceLog();
    EXPECT_EQ(puts(), 4);
    EXPECT_FALSE(logHas("Rejected upload")) << serviceLog();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        truncateServiceLog();
        server.control(R"({"action":"reset"})");
        // A count of -1 makes every PUT get this status until the reset.
        server.control(R"({"action":"status","method":"PUT","count":-1,"body":"invalid file name","status":)" +
                       std::to_string(c.status) + "}");
        const std::string name = "refused" + std::to_string(c.status) + ".pdf";
        drop(name);
        if (c.rejects) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / ".rejected" / name); }, 30s)) << serviceLog();
            // With 400 or 404, three alike refusals reject the item after exactly three PUTs.
            EXPECT_EQ(puts(), 3);
            EXPECT_TRUE(waitForLog("Rejected upload. " + logQuoted(folders.out / name) + "discarded and backed up to " +
                                   logQuoted(folders.backup / ".rejected" / name) + "\nServer answer: HTTP status " +
                                   std::to_string(c.status) + " \"invalid file name"))
                << serviceLog();
        } else {
            // 401 and 403 never reject: after 8 PUTs the item is still in Outgoing.
            ASSERT_TRUE(waitFor([&] { return puts() >= 8; }, 30s)) << serviceLog();
            EXPECT_TRUE(fs::exists(folders.out / name));
            EXPECT_FALSE(logHas("Rejected upload")) << serviceLog();
        }
    }
}

// A server that sends a byte now and then holds no call for ever: a JSON-RPC call ends at its
// deadline, a PUT's reply at the minimum rate; a PUT itself has no deadline.
TEST_F(ServerOrders, ADrippingServerHoldsNoCallForEver)
{
    // Kept so the limits can be put back at the end.
    const Inet::ThreadInet::Limits before = Inet::ThreadInet::limits();
    // Dripping at 2.5 B/s exceeds the 3 s deadline for an RPC and stays below the 1024 B/s minimum
    // for a PUT's reply; a 5 s delay is longer than that deadline yet within the 10 s stall time.
    Inet::ThreadInet::setLimits({.connectSecs = 30, .stallSecs = 10, .callDeadlineSecs = 3, .minPutBytesPerSec = 1024});
    struct Case {
        const char* fault;
        const char* ended;
    } cases[] = {
        {R"({"action":"drip","bytes_per_sec":2.5,"rpc":"get_session"})", "Timeout was reached"},
        {R"({"action":"drip","bytes_per_sec":2.5,"method":"PUT"})", "Timeout was reached"},
        // Longer than the deadline and within the no-progress time: only a PUT may take it.
        {R"({"action":"delay","ms":5000,"method":"PUT"})", nullptr},
    };
    waits.shorten(1'000'000);
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        truncateServiceLog();
        server.control(c.fault);
        // The case's index in the array names the item: drip0, drip1, drip2.
        const std::string name = "drip" + std::to_string(&c - cases) + ".pdf";
        drop(name);
        EXPECT_TRUE(waitFor([&] { return fs::exists(folders.backup / name); }, 40s)) << serviceLog();
        if (c.ended)
            EXPECT_TRUE(logHas(c.ended)) << serviceLog();
        else
            EXPECT_EQ(puts(), 1) << "the slow PUT was not cut off";
        server.control(R"({"action":"reset"})");
    }
    Inet::ThreadInet::setLimits(before);
}

} // namespace
