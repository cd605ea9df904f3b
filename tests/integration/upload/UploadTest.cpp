// Documents really reach the server: the service program against refserver over loopback,
// with the server's fault controls standing in for a bad network and a demanding server.
#include "tests/integration/refserver/RefServerHarness.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using namespace cvtest;
using rstest::RefServer;

// A CVZuziSvc program in test mode with its own product folder and working folders.
class ServiceProgram {
public:
    fs::path in() const { return m_root.path() / "Incoming"; }
    fs::path out() const { return m_root.path() / "Outgoing"; }
    fs::path backup() const { return m_root.path() / "Backup"; }
    fs::path rejected() const { return backup() / ".rejected"; }
    fs::path configFile() const { return m_root.path() / "Corvane" / "CVZuziSvcConfig.json"; }
    fs::path logFile() const { return m_root.path() / "Corvane" / "log" / "CVZuziSvc.log"; }

    // The configuration of a node of the server's account; `extra` is merged over it.
    void configure(const RefServer& server, const std::string& primary, const std::string& secondary,
                   const std::string& extra = "{}")
    {
        const rstest::Account& a = server.account();
        rstest::Json cfg = rstest::parseJson(extra);
        auto setDefault = [&](const char* key, json_t* value) {
            if (!json_object_get(cfg.get(), key))
                json_object_set_new(cfg.get(), key, value);
            else
                json_decref(value);
        };
        setDefault("AccountId", json_string(a.id.c_str()));
        setDefault("SpoolerId", json_integer(a.node));
        setDefault("KeyId", json_integer(a.keyId));
        setDefault("PublicKey", json_string(readFile(a.publicKey).c_str()));
        setDefault("SrvURL", json_string(primary.c_str()));
        setDefault("SrvURL2", json_string(secondary.c_str()));
        setDefault("ReceiveFolder", json_string(in().c_str()));
        setDefault("SpoolFolder", json_string(out().c_str()));
        setDefault("BackupFolder", json_string(backup().c_str()));
        setDefault("BackupExpireSecs", json_integer(4294967295LL));
        // The service answers clients on this port; services of other tests may run beside it.
        setDefault("IpcPort", json_integer(freeLoopbackPort()));
        fs::create_directories(configFile().parent_path());
        writeFile(configFile(), rstest::dumpJson(cfg.get()));
    }
    void configure(const RefServer& server, const std::string& extra = "{}")
    {
        configure(server, server.url(""), server.url(""), extra);
    }

    void start(const std::string& startedWhen = "Svc running")
    {
        ChildProcess::Options o;
        o.env = {{"CORVANE_PROGRAMDATA", m_root.path().string()}};
        o.logFile = logFile();
        m_process = std::make_unique<ChildProcess>(std::vector<std::string>{(binDir() / "CVZuziSvc").string(), "-test"}, o);
        ASSERT_TRUE(waitForLog(startedWhen)) << log();
    }
    void stop(std::chrono::milliseconds within = 20s)
    {
        m_process->signal(SIGINT);
        ASSERT_EQ(m_process->waitExit(within), std::optional<int>(0)) << log();
    }
    void kill() { m_process->signal(SIGKILL), m_process->waitExit(10s); }
    // The most memory the program ever held (its peak resident set), in KiB.
    long peakRssKiB() const
    {
        std::istringstream status(readFile("/proc/" + std::to_string(m_process->pid()) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                return std::stol(line.substr(6));
        return -1;
    }

    std::string log() const { return m_log.text(); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds within = 30s) const
    {
        return m_log.waitFor(text, within);
    }
    // A file or folder put together outside and renamed into Incoming, as careful programs do.
    void drop(const std::string& name, const std::map<std::string, std::string>& folderFiles)
    {
        const fs::path aside = m_root.path() / ("aside-" + std::to_string(++m_dropped));
        fs::create_directories(aside);
        for (const auto& [file, bytes] : folderFiles)
            writeFile(aside / file, bytes);
        fs::rename(aside, in() / name);
    }
    void drop(const std::string& name, const std::string& bytes)
    {
        const fs::path aside = m_root.path() / ("aside-" + std::to_string(++m_dropped));
        writeFile(aside, bytes);
        fs::rename(aside, in() / name);
    }

private:
    TempDir m_root;
    LogMark m_log{logFile(), LogMark::Start};
    std::unique_ptr<ChildProcess> m_process;
    int m_dropped = 0;
};

struct Upload : ::testing::Test {
    RefServer server;
    ServiceProgram service;
    Upload() { server.start(); }

    bool arrives(const std::string& name, std::chrono::milliseconds within = 60s)
    {
        return waitFor([&] { return server.verifiedDocuments().count(name) > 0; }, within, 100ms);
    }
    std::vector<std::string> loggedPutRanges()
    {
        std::vector<std::string> ranges;
        const rstest::Json log = server.requestLog();
        const json_t* entries = rstest::at(log.get(), {"entries"});
        for (size_t i = 0; i < json_array_size(entries); ++i) {
            const json_t* e = json_array_get(entries, i);
            if (rstest::str(rstest::at(e, {"method"})) == "PUT")
                ranges.push_back(rstest::str(rstest::at(e, {"headers", "Content-Range"})));
        }
        return ranges;
    }
};

TEST_F(Upload, FilesAndFoldersArriveVerifiedAndMoveToBackup)
{
    service.configure(server, R"({"MinFilesToZip": -5})"); // folders of 5 files and more go zipped: "scans" has exactly 5
    service.start();
    const std::string report = rstest::randomBytes(200'000);
    service.drop("report.pdf", report);
    service.drop("two pages", {{"p1.pdf", "one"}, {"p2.pdf", "two"}});
    std::map<std::string, std::string> bigFolder;
    for (int i = 0; i < 5; ++i)
        bigFolder["scan" + std::to_string(i) + ".pdf"] = rstest::randomBytes(1000 + i);
    service.drop("scans", bigFolder);

    ASSERT_TRUE(arrives("report.pdf") && arrives("p1.pdf") && arrives("p2.pdf") && arrives("scans.zip")) << service.log();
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
    ASSERT_TRUE(service.waitForLog("Pausing the upload of \"" + (service.out() / "too-big.pdf").string() + "\" for 4secs",
                                   10s))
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
    ASSERT_TRUE(service.waitForLog("Server paused upload of \"" + (service.out() / "later.pdf").string() + "\" for 600secs"))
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

TEST_F(Upload, AServiceKilledWhileZippingUploadsOneWholeArchive)
{
    service.configure(server, R"({"EnableLogging": true, "MinFilesToZip": -7})"); // 3 files and more
    service.start();
    std::map<std::string, std::string> pages;
    for (int i = 0; i < 6; ++i)
        pages["page" + std::to_string(i) + ".pdf"] = rstest::randomBytes(16'000'000);
    service.drop("scans", pages);
    ASSERT_TRUE(service.waitForLog("TRACE:Zipping ")) << service.log();
    service.kill();
    service.start();
    ASSERT_TRUE(arrives("scans.zip", 90s)) << service.log();
    service.stop();
    const auto documents = server.verifiedDocuments();
    EXPECT_EQ(documents.size(), 1u) << "nothing but the archive went up";
    ASSERT_EQ(documents.at("scans.zip").size(), 1u) << "exactly once";
    const TempDir check;
    writeFile(check.path() / "scans.zip", documents.at("scans.zip").front());
    EXPECT_EQ(run({"unzip", "-tq", (check.path() / "scans.zip").string()}).exitCode, 0) << "whole and readable";
    EXPECT_TRUE(fs::is_empty(service.out())) << "no partial archive is left behind";
}

TEST_F(Upload, AFolderWhoseNameLeavesNoRoomForZipGoesUp)
{
    service.configure(server, R"({"MinFilesToZip": -7})"); // 3 files and more go up zipped
    service.start();
    // 253 bytes: its ".zip" name would take 257; "ü" takes two bytes.
    std::string name = "x";
    for (int i = 0; i < 126; ++i)
        name += "\xC3\xBC";
    ASSERT_EQ(name.size(), 253u);
    service.drop(name, {{"a.pdf", "a"}, {"b.pdf", "b"}, {"c.pdf", "c"}});
    // Shortened at a character boundary, with room for the archive's partial name.
    const std::string archive = name.substr(0, 241) + ".zip";
    ASSERT_TRUE(arrives(archive, 30s)) << service.log();
    service.stop();
    const auto documents = server.verifiedDocuments();
    ASSERT_EQ(documents.size(), 1u);
    const TempDir check;
    writeFile(check.path() / "a.zip", documents.at(archive).front());
    EXPECT_EQ(run({"unzip", "-Z1", (check.path() / "a.zip").string()}).out, "a.pdf\nb.pdf\nc.pdf\n");
}

TEST_F(Upload, LinksAndPipesInsideAFolderNeverGoUp)
{
    service.configure(server, R"({"MinFilesToZip": -7})"); // 3 files and more go up zipped
    service.start();
    const TempDir outside;
    writeFile(outside.path() / "secret.pdf", "root-only secret");
    // A folder of 1 file goes up file by file, one of 3 files zipped; each also holds a link to
    // a file outside Incoming, a link to a folder and a pipe.
    const std::pair<const char*, int> folders[] = {{"by-file", 1}, {"zipped", 3}};
    for (const auto& [name, files] : folders) {
        const fs::path aside = outside.path() / name;
        fs::create_directories(aside);
        for (int i = 0; i < files; ++i)
            writeFile(aside / (std::string(name) + std::to_string(i) + ".pdf"), "page");
        fs::create_symlink(outside.path() / "secret.pdf", aside / "link.pdf");
        fs::create_directory_symlink(outside.path(), aside / "linked-folder.pdf");
        ASSERT_EQ(run({"mkfifo", (aside / "pipe.pdf").string()}).exitCode, 0);
        fs::rename(aside, service.in() / name);
    }
    ASSERT_TRUE(arrives("by-file0.pdf")) << service.log();
    ASSERT_TRUE(arrives("zipped.zip")) << service.log();
    service.stop();
    const auto documents = server.verifiedDocuments();
    EXPECT_EQ(documents.count("link.pdf"), 0u);
    EXPECT_EQ(documents.count("secret.pdf"), 0u);
    for (const auto& [name, copies] : documents)
        for (const std::string& bytes : copies)
            EXPECT_EQ(bytes.find("root-only secret"), std::string::npos) << name;
    const TempDir check;
    writeFile(check.path() / "zipped.zip", documents.at("zipped.zip").front());
    const RunResult listing = run({"unzip", "-Z1", (check.path() / "zipped.zip").string()});
    EXPECT_EQ(listing.out, "zipped0.pdf\nzipped1.pdf\nzipped2.pdf\n");
    for (const char* name : {"by-file", "zipped"})
        for (const char* entry : {"link.pdf", "linked-folder.pdf", "pipe.pdf"})
            EXPECT_TRUE(service.waitForLog("Item in folder is not a file! Not uploading \"" +
                                           (service.out() / name / entry).string() + "\""))
                << name << "/" << entry << "\n" << service.log();
}

TEST_F(Upload, AServiceKilledMidUploadUploadsTheItemAfterItsRestart)
{
    service.configure(server);
    service.start();
    server.control(R"({"action":"drop","after_bytes":500000})");
    const std::string bytes = rstest::randomBytes(2'000'000);
    service.drop("interrupted.pdf", bytes);
    ASSERT_TRUE(service.waitForLog("File upload attempt failed, but may try/continue again")) << service.log();
    service.kill();
    EXPECT_TRUE(fs::exists(service.out() / "interrupted.pdf"));
    service.start();
    ASSERT_TRUE(arrives("interrupted.pdf")) << service.log();
    EXPECT_EQ(server.verifiedDocuments().at("interrupted.pdf"), std::vector<std::string>{bytes})
        << "held exactly once, verified";
    service.stop();
}

// A folder is moved only once its writers are done with it: while a file in it is held open,
// and until nothing in it changed between two checks. The server gets every file whole.
TEST_F(Upload, AFolderWaitsUntilItsFilesAreWrittenAndReleased)
{
    // $0 is held open across a pause longer than two checks, with 16 bytes written first.
    static constexpr const char* HELD_OPEN =
        "exec 3>\"$0\"; printf 'first 16 bytes..' >&3; sleep 6; for i in 1 2 3; do printf '%s' \"$1\" >&3; done";
    service.configure(server);
    service.start();
    const std::string page(4'000, 'p');
    struct Case {
        const char* folder;
        // $0 the file before the folder goes into Incoming, $1 a page, $2 the file in Incoming:
        // 16 bytes first, then 3 pages
        const char* writer;
        const char* within; // where in the folder the file lies
    } cases[] = {
        // A scanner finishing its last pages: the file stays open across a pause.
        {"held open", HELD_OPEN, ""},
        // The same two levels down: every level of the folder is looked at, not only its top.
        {"held open deeper", HELD_OPEN, "batch/sub"},
        // Pages added one by one, the file closed in between.
        {"written in steps", "printf 'first 16 bytes..' >\"$0\"; while [ ! -e \"$2\" ]; do sleep 0.1; done; "
                             "for i in 1 2 3; do sleep 1; printf '%s' \"$1\" >>\"$2\"; done", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path aside = service.in().parent_path() / (std::string("aside ") + c.folder);
        fs::create_directories(aside / c.within);
        const std::string file = std::string(c.folder) + ".pdf";
        const fs::path written = aside / c.within / file;
        ChildProcess writer({"sh", "-c", c.writer, written.string(), page, (service.in() / c.folder / c.within / file).string()});
        ASSERT_TRUE(waitFor([&] { return fs::exists(written) && fs::file_size(written) == 16; }, 5s));
        fs::rename(aside, service.in() / c.folder);
        ASSERT_TRUE(arrives(file, 60s)) << service.log();
        EXPECT_EQ(server.verifiedDocuments().at(file), std::vector<std::string>{"first 16 bytes.." + page + page + page});
    }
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
    EXPECT_TRUE(service.waitForLog("Server reply larger than 16777216 bytes"));
    EXPECT_TRUE(service.waitForLog("Server reply larger than 65536 bytes")) << "a PUT's reply is a few words";
    if (cvtest::RSS_TELLS_USE) {
        EXPECT_LT(service.peakRssKiB(), 64 * 1024);
    }
    service.stop();
}

TEST_F(Upload, AnEmptyFileInAFolderDoesNotHoldUpTheOthers)
{
    service.configure(server);
    service.start();
    service.drop("with empty", {{"empty.pdf", ""}, {"page.pdf", "page"}});
    ASSERT_TRUE(arrives("page.pdf")) << service.log();
    EXPECT_TRUE(service.waitForLog("Item in folder is empty! Not uploading \"" +
                                   (service.out() / "with empty" / "empty.pdf").string() + "\""));
    EXPECT_EQ(server.verifiedDocuments().count("empty.pdf"), 0u);
    ASSERT_TRUE(waitFor([&] { return fs::exists(service.backup() / "with empty" / "empty.pdf"); }, 10s))
        << "kept with its folder";
    service.stop();
}

// Incoming on a FUSE file system written from beneath: inotify sees nothing, the rescan finds it.
TEST_F(Upload, ItemsInAnIncomingInotifyCannotSeeArriveByTheRescan)
{
    const TempDir beneath;
    fs::create_directories(service.in());
    const ScopedMount fuse({"bindfs", "--no-allow-other", beneath.path().string(), service.in().string()}, service.in());
    if (!fuse.mounted())
        GTEST_SKIP() << "no FUSE here: " << fuse.error();
    service.configure(server, R"({"RescanSecs": 2})");
    service.start();
    writeFile(beneath.path() / ".aside", "written beneath");
    fs::rename(beneath.path() / ".aside", beneath.path() / "beneath.pdf");
    ASSERT_TRUE(arrives("beneath.pdf", 20s)) << service.log();
    EXPECT_EQ(server.verifiedDocuments().at("beneath.pdf"), std::vector<std::string>{"written beneath"});
    service.stop();
}

TEST_F(Upload, AStopWhileZippingEndsWithinFiveSecondsAndLeavesNoPartialArchive)
{
    service.configure(server, R"({"EnableLogging": true, "MinFilesToZip": -8})"); // 2 files and more
    service.start();
    std::map<std::string, std::string> pages;
    for (int i = 0; i < 10; ++i)
        pages["page" + std::to_string(i) + ".pdf"] = rstest::randomBytes(40'000'000);
    service.drop("scans", pages);
    ASSERT_TRUE(service.waitForLog("TRACE:Zipping ", 60s)) << service.log();
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    service.stop(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(service.out()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"scans"}) << "the folder stays whole, no archive beside it";
    EXPECT_EQ(fs::file_size(service.out() / "scans" / "page9.pdf"), 40'000'000u);
}

} // namespace

// Two names of 255 bytes sharing their first 240 have an outcome record each. Backup is read-only,
// so both stay in Outgoing once they went up; killed and started again, the service disposes of
// each and sends neither again.
TEST_F(Upload, LongNamesSharingTheirStartAreEachSentOnceAcrossAKill)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    service.configure(server);
    const std::string backup = service.backup().string();
    fs::create_directories(backup);
    const ScopedMount bound({"mount", "--bind", backup, backup}, backup);
    ASSERT_TRUE(bound.mounted()) << bound.error();
    ASSERT_EQ(run({"mount", "-o", "remount,bind,ro", backup}).exitCode, 0);
    service.start();
    const std::string shared(240, 's');
    const std::string names[] = {shared + std::string(11, 'a') + ".pdf", shared + std::string(11, 'b') + ".pdf"};
    for (const std::string& name : names) {
        ASSERT_EQ(name.size(), 255u);
        service.drop(name, "content of " + name.substr(240));
        ASSERT_TRUE(arrives(name)) << service.log();
        ASSERT_TRUE(service.waitForLog("Failed to move uploaded item \"" + (service.out() / name).string() + "\""))
            << service.log();
    }
    service.kill();
    ASSERT_EQ(run({"mount", "-o", "remount,bind,rw", backup}).exitCode, 0);
    service.start();
    for (const std::string& name : names)
        EXPECT_TRUE(waitFor([&] { return fs::exists(service.backup() / name); }, 30s)) << service.log();
    service.stop();
    const auto documents = server.verifiedDocuments();
    for (const std::string& name : names)
        EXPECT_EQ(documents.at(name), std::vector<std::string>{"content of " + name.substr(240)}) << "held once";
    EXPECT_EQ(loggedPutRanges().size(), 2u) << "each sent once";
}
