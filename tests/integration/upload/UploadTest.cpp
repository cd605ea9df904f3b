// Documents really reach the server: the service program against refserver over loopback,
// with the server's fault controls standing in for a bad network and a demanding server.
#include "tests/integration/upload/ServiceProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cvtest;

TEST_F(Upload, FilesAndFoldersArriveVerifiedAndMoveToBackup)
{
    service.configure(server,
                      R"({"MinFilesToZip": -5})"); // folders of 5 files and more go zipped: "scans" has exactly 5
    service.start();
    const std::string report = rstest::randomBytes(200'000);
    service.drop("report.pdf", report);
    service.drop("two pages", {{"p1.pdf", "one"}, {"p2.pdf", "two"}});
    std::map<std::string, std::string> bigFolder;
    for (int i = 0; i < 5; ++i)
        bigFolder["scan" + std::to_string(i) + ".pdf"] = rstest::randomBytes(1000 + i);
    service.drop("scans", bigFolder);

    ASSERT_TRUE(arrives("report.pdf") && arrives("p1.pdf") && arrives("p2.pdf") && arrives("scans.zip"))
        << service.log();
    const auto docs = server.verifiedDocuments();
    EXPECT_EQ(docs.at("report.pdf"), std::vector<std::string>{report});
    EXPECT_EQ(docs.at("p2.pdf"), std::vector<std::string>{"two"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(service.backup() / "scans.zip"); }, 10s));
    EXPECT_EQ(readFile(service.backup() / "report.pdf"), report);
    EXPECT_TRUE(fs::exists(service.backup() / "two pages" / "p1.pdf"));
    EXPECT_FALSE(fs::exists(service.out() / "scans")) << "the zipped folder is gone from Outgoing";

    // The archive the server holds is one that other tools read, with the folder's files in it.
    const fs::path zip = service.backup() / "scans.zip";
    EXPECT_EQ(run({"unzip", "-tq", zip.string()}).exitCode, 0);
    const RunResult listing = run({"/usr/bin/python3", "-c",
                                   "import sys,zipfile,hashlib\n"
                                   "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
                                   "for n in sorted(z.namelist()): print(n, len(z.read(n)))",
                                   zip.string()});
    EXPECT_EQ(listing.out, "scan0.pdf 1000\nscan1.pdf 1001\nscan2.pdf 1002\nscan3.pdf 1003\nscan4.pdf 1004\n")
        << listing.err;
    EXPECT_EQ(readFile(zip), docs.at("scans.zip").at(0));
    service.stop();
}

TEST_F(Upload, ADroppedConnectionResumesWhereTheServerStopped)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"drop","after_bytes":1000000})");
    const std::string bytes = rstest::randomBytes(3'000'000);
    service.drop("big.pdf", bytes);
    ASSERT_TRUE(arrives("big.pdf")) << service.log();
    EXPECT_EQ(server.verifiedDocuments().at("big.pdf"), std::vector<std::string>{bytes});
    const std::vector<std::string> ranges = loggedPutRanges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes 1000000-3000000/3000000");
    service.stop();
}

TEST_F(Upload, ServerErrorsAreRetried)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"status","status":500,"method":"PUT","body":"disk full"})");
    service.drop("after-500.pdf", "content");
    ASSERT_TRUE(arrives("after-500.pdf")) << service.log();
    EXPECT_TRUE(service.waitForLog("Invalid HTTP status 500. Server response: \"disk full\""));
    service.stop();
}

TEST_F(Upload, APermanentRefusalEndsTheAttemptAtOnce)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"status","status":413,"method":"PUT","count":-1})");
    service.drop("too-big.pdf", "content");
    // No back-off on the refused PUT: each site is tried once, then the item waits.
    ASSERT_TRUE(
        service.waitForLog("Pausing the upload of \"" + (service.out() / "too-big.pdf").string() + "\" for 4secs", 10s))
        << service.log();
    EXPECT_EQ(loggedPutRanges().size(), 2u);
    EXPECT_TRUE(fs::exists(service.out() / "too-big.pdf"));
    service.stop();
}

TEST_F(Upload, ItemsHeldOpenDoNotHoldUpOthers)
{
    service.configure(server); // two upload threads
    service.start();
    // As many documents as there are upload threads, kept open by their writers.
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (const char* name : {"held-1.pdf", "held-2.pdf"}) {
        writers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            "sh", "-c", "exec 3>\"$0\"; printf 'first page' >&3; exec sleep 60", (service.in() / name).string()}));
        ASSERT_TRUE(service.waitForLog("Cannot move \"" + (service.in() / name).string() + "\" to outgoing", 10s))
            << service.log();
    }
    const char* others[] = {"free-1.pdf", "free-2.pdf", "free-3.pdf", "free-4.pdf", "free-5.pdf"};
    for (const char* name : others)
        service.drop(name, "content of " + std::string(name));
    for (const char* name : others)
        EXPECT_TRUE(arrives(name, 10s)) << name << "\n" << service.log();
    writers.clear(); // the writers close their files
    EXPECT_TRUE(arrives("held-1.pdf", 30s)) << service.log();
    EXPECT_TRUE(arrives("held-2.pdf", 30s)) << service.log();
    service.stop();
}

TEST_F(Upload, AStopEndsACallToASilentServerAndKeepsTheDocument)
{
    const SilentListener silent;
    const std::string site = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    service.configure(server, site, site);
    service.start();
    service.drop("kept.pdf", "content");
    ASSERT_TRUE(service.waitForLog("Starting upload for")) << service.log();
    std::this_thread::sleep_for(1s); // the call is waiting for an answer
    service.stop(5s);
    EXPECT_TRUE(fs::exists(service.out() / "kept.pdf")) << service.log();
}

TEST_F(Upload, AStopEndsAMailToASilentServer)
{
    // The run cannot start (Incoming is a file), and the mail about it goes to a server that
    // takes the connection and never answers.
    const SilentListener silent;
    service.configure(server, R"({"SmtpHost":"smtp://127.0.0.1:)" + std::to_string(silent.port()) +
                                  R"(","SmtpSender":"svc@example.test","SmtpRecipient":"ops@example.test"})");
    writeFile(service.in(), "not a folder");
    service.start("Service failed to access configured folders!");
    std::this_thread::sleep_for(1s); // the mail is under way
    service.stop(5s);
    EXPECT_TRUE(service.waitForLog("Email notify failed to send message.")) << service.log();
    EXPECT_TRUE(service.waitForLog("Unable to access service folders.")) << "the body is kept in the log";
}

TEST_F(Upload, AServerDownForAWhileGetsTheItemLater)
{
    service.configure(server);
    service.start();
    const unsigned short port = server.port();
    server.stop();
    service.drop("patient.pdf", "content");
    ASSERT_TRUE(service.waitForLog("Pausing the upload of"));
    server.start(port);
    ASSERT_TRUE(arrives("patient.pdf")) << service.log();
    service.stop();
}

TEST_F(Upload, ThePrimarySiteDownMeansTheSecondaryIsUsed)
{
    const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
    service.configure(server, closed, server.url(""));
    service.start();
    for (int i = 0; i < 4; ++i)
        service.drop("doc" + std::to_string(i) + ".pdf", "content");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(arrives("doc" + std::to_string(i) + ".pdf")) << service.log();
    EXPECT_EQ(service.log().find("Pausing the upload of"), std::string::npos) << "no item had to wait for a retry";
    service.stop();
}

TEST_F(Upload, RetryAfterMakesTheItemWait)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"drop","after_bytes":1000})");
    server.control(R"({"action":"retry_after","retry_after":600})");
    service.drop("later.pdf", rstest::randomBytes(100'000));
    ASSERT_TRUE(
        service.waitForLog("Server paused upload of \"" + (service.out() / "later.pdf").string() + "\" for 600secs"))
        << service.log();
    EXPECT_TRUE(fs::exists(service.out() / "later.pdf"));
    service.stop();
}

struct Reconfig {
    const char* reconfig;
    const char* logged;
};

TEST_F(Upload, ServerReconfigurationTakesEffect)
{
    const Reconfig cases[] = {
        {R"({"service_stop":30})", "requested service pause for 30s"},
        {R"({"service_stop":-1})", "requested service suspension!"},
    };
    for (const Reconfig& c : cases) {
        SCOPED_TRACE(c.reconfig);
        ServiceProgram svc;
        svc.configure(server);
        svc.start();
        server.control(std::string(R"({"action":"reconfig","reconfig":)") + c.reconfig + "}");
        svc.drop("held.pdf", "content");
        ASSERT_TRUE(svc.waitForLog("Svc changing state from running to pausing")) << svc.log();
        EXPECT_TRUE(svc.waitForLog(c.logged));
        EXPECT_TRUE(svc.waitForLog("Svc paused. Listenning for UI requests only"));
        EXPECT_TRUE(fs::exists(svc.in() / "held.pdf") || fs::exists(svc.out() / "held.pdf")) << "nothing is lost";
        svc.stop();
    }
}

TEST_F(Upload, APlainReconfigurationReinitialisesWithTheNewSites)
{
    service.configure(server);
    service.start();
    // The same server under another name: the session that receives the move finishes where it
    // started, the next one goes to the new site.
    const std::string moved = "http://localhost:" + std::to_string(server.port()) + "/";
    server.control(R"({"action":"reconfig","reconfig":{"enable_logging":true,"primary_site":")" + moved +
                   R"(","secondary_site":")" + moved + R"("}})");
    service.drop("first.pdf", "first");
    ASSERT_TRUE(arrives("first.pdf")) << service.log();
    ASSERT_TRUE(service.waitForLog("Svc changing state from running to reconfigurating"));
    EXPECT_TRUE(service.waitForLog("Reconfigured settings: extra logging; server address; alternative server address"));
    const rstest::Json saved = rstest::parseJson(readFile(service.configFile()));
    EXPECT_EQ(rstest::str(rstest::at(saved.get(), {"SrvURL"})), moved);
    EXPECT_EQ(rstest::str(rstest::at(saved.get(), {"SrvURL2"})), moved);
    EXPECT_TRUE(json_is_true(rstest::at(saved.get(), {"EnableLogging"})));
    ASSERT_TRUE(service.waitForLog("Server URL 1: " + moved)) << "re-initialised with the saved configuration";

    server.control(R"({"action":"clear_log"})");
    service.drop("second.pdf", "second");
    ASSERT_TRUE(arrives("second.pdf")) << service.log();
    const rstest::Json log = server.requestLog();
    const json_t* first = json_array_get(rstest::at(log.get(), {"entries"}), 0);
    EXPECT_EQ(rstest::str(rstest::at(first, {"headers", "Host"})), "localhost:" + std::to_string(server.port()));
    service.stop();
}

TEST_F(Upload, ASessionStateOtherThanOkRejectsTheItem)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"session_state","result":"REFUSED"})");
    service.drop("refused.pdf", "content");
    ASSERT_TRUE(waitFor([&] { return fs::exists(service.rejected() / "refused.pdf"); }, 30s)) << service.log();
    EXPECT_TRUE(service.waitForLog("Rejected upload. \"" + (service.out() / "refused.pdf").string() +
                                   "\"discarded and backed up to \"" + (service.rejected() / "refused.pdf").string()));
    service.stop();
}

TEST_F(Upload, AWrongDigestOrSizeSendsTheWholeItemAgain)
{
    service.configure(server);
    service.start();
    // The server reports the right digest with another size, or the right size with another digest.
    const std::pair<const char*, const char*> cases[] = {
        {"size.pdf", R"({"action":"session_state","sz":8})"},
        {"digest.pdf", R"({"action":"session_state","sha1":"0000000000000000000000000000000000000000"})"}};
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        server.control(R"({"action":"clear_log"})");
        server.control(fault);
        service.drop(name, "content");
        ASSERT_TRUE(arrives(name)) << service.log();
        EXPECT_TRUE(service.waitForLog("\"" + std::string(name) + "\" - Local #: "));
        EXPECT_EQ(server.verifiedDocuments().at(name).size(), 1u);
        EXPECT_EQ(loggedPutRanges().size(), 2u) << "the item went up a second time, in a new session";
    }
    service.stop();
}

TEST_F(Upload, UnacceptedContentGoesUpWithTheLogAndCountsAsRejected)
{
    service.configure(server);
    service.start();
    service.drop("mixed", {{"letter.pdf", "letter"}, {"tool.exe", "MZ"}});
    ASSERT_TRUE(service.waitForLog("contains invalid item : \"" + (service.out() / "mixed" / "tool.exe").string()))
        << service.log();
    ASSERT_TRUE(arrives("tool.exe")) << service.log();
    const auto docs = server.verifiedDocuments();
    EXPECT_EQ(docs.count("letter.pdf"), 1u);
    EXPECT_EQ(std::count_if(docs.begin(), docs.end(), [](const auto& d) { return d.first.ends_with(".log"); }), 1)
        << "the log excerpt went with it";
    ASSERT_TRUE(waitFor([&] { return fs::exists(service.rejected()) && !fs::is_empty(service.rejected()); }, 30s));
    const fs::path kept = fs::directory_iterator(service.rejected())->path();
    EXPECT_EQ(readFile(kept / "mixed" / "tool.exe"), "MZ");
    service.stop();
}

// An endless or a huge (plain or gzip-packed) reply fails the call once 16 MiB are decoded; the
// service's memory stays small, and the document goes up at the next try.
TEST_F(Upload, AHugeReplyFailsTheCallAndTheMemoryStaysSmall)
{
    service.configure(server);
    service.start();
    const char* faults[] = {
        R"({"action":"huge_reply","bytes":268435456,"rpc":"get_session"})",
        R"({"action":"huge_reply","bytes":3221225472,"gzip":true,"rpc":"get_session"})",
        R"({"action":"huge_reply","bytes":268435456,"method":"PUT"})",
    };
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(faults[i]);
        server.control(faults[i]);
        const std::string name = "huge" + std::to_string(i) + ".pdf";
        service.drop(name, "content");
        ASSERT_TRUE(arrives(name)) << service.log();
    }
    EXPECT_TRUE(service.waitForLog("Server reply refused: JSON error: Deserialization failure: a string longer "
                                   "than 1048576 bytes"));
    EXPECT_TRUE(service.waitForLog("Server reply larger than 65536 bytes")) << "a PUT's reply is a few words";
    if (cvtest::RSS_TELLS_USE) {
        EXPECT_LT(service.peakRssKiB(), 64 * 1024);
    }
    service.stop();
}

// Just under the reply limit of empty objects, millions of values, on every session call of 4
// uploads at once: each reply is refused once it holds 65,536 values, so none becomes a tree.
TEST_F(Upload, RepliesOfTooManyValuesFailTheCallAndTheMemoryStaysSmall)
{
    service.configure(server, R"({"ConcurrentUploads": 4})");
    service.start();
    server.control(R"({"action":"huge_reply","bytes":16777215,"shape":"objects","rpc":"get_session","count":-1})");
    for (int i = 0; i < 4; ++i)
        service.drop("many" + std::to_string(i) + ".pdf", "content");
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string log = service.log();
            std::size_t refused = 0;
            for (std::size_t at = log.find("more than 65536 values"); at != std::string::npos;
                 at = log.find("more than 65536 values", at + 1))
                ++refused;
            return refused >= 4;
        },
        60s))
        << service.log();
    if (cvtest::RSS_TELLS_USE) {
        EXPECT_LT(service.peakRssKiB(), 256 * 1024);
    }
    server.control(R"({"action":"reset"})");
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(arrives("many" + std::to_string(i) + ".pdf")) << service.log();
    service.stop();
}

} // namespace
