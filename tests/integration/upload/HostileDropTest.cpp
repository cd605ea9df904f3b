// A shared Incoming (mode 1777) written by a plain user, read by the service as root, uploading
// to refserver: nothing but what the user dropped, as it was dropped, reaches the server, and
// nothing the user did not drop changes.
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "service/config_check/FolderProbe.h"
#include "service/config_check/TestsRunner.h"
#include "tests/integration/upload/RealSessionFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

using namespace cvtest;

const std::string SECRET = "root-only secret bytes";

// Runs a shell script as the plain user `nobody`; its exit code.
int asPlainUser(const std::string& script)
{
    return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-ec", script})
        .exitCode;
}

// The kernel's link protections as the service reads them: a folder of the test's own in place
// of /proc/sys, so that no other test sees a change.
class KernelSettings {
public:
    explicit KernelSettings(const fs::path& folder) : m_folder(folder)
    {
        fs::create_directories(m_folder / "fs");
        set("protected_hardlinks", "1");
        set("protected_symlinks", "1");
        ::setenv("CORVANE_PROC_SYS", m_folder.c_str(), 1);
    }
    ~KernelSettings() { ::unsetenv("CORVANE_PROC_SYS"); }
    KernelSettings(const KernelSettings&) = delete;
    KernelSettings& operator=(const KernelSettings&) = delete;
    void set(const std::string& name, const std::string& value) const
    {
        writeFile(m_folder / "fs" / name, value + "\n");
    }

private:
    fs::path m_folder;
};

struct HostileDrop : RealSessionFixture {
    fs::path secret = folders.root.path() / "secret.pdf";
    // This machine's kernel may not protect links (a container's often does not): the service
    // reads settings of the test's own, on as a Debian system has them.
    KernelSettings kernel{folders.root.path() / "sys"};

    HostileDrop()
    {
        waits.shorten(1000); // readiness checks and retries in no time
        // The user reaches Incoming, shared with everybody, and may name the root-only file.
        fs::permissions(folders.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
        writeFile(secret, SECRET);
        ::chmod(secret.c_str(), 0400);
    }
    ~HostileDrop() override { Uploader::setListedHook({}); }
    void start(const std::function<void(json::Object&)>& adjust = {})
    {
        startService(adjust);
        fs::permissions(folders.in, fs::perms::all | fs::perms::sticky_bit);
    }
    // The user writes a folder under a hidden name and then gives it its name, as a scanner does.
    void dropFolderAsPlainUser(const std::string& name, const std::string& makeFiles)
    {
        const std::string hidden = (folders.in / ("." + name)).string();
        ASSERT_EQ(asPlainUser("mkdir '" + hidden + "'; cd '" + hidden + "'; " + makeFiles + "; mv '" + hidden + "' '" +
                              (folders.in / name).string() + "'"),
                  0);
    }
    bool waitUntilDone(const fs::path& outPath) { return waitForLog("Upload of " + logQuoted(outPath) + " took", 20s); }
    // Whether any byte stream the server stored holds the text.
    bool serverHolds(const std::string& text) const
    {
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(server.dataDir()))
            if (file.is_regular_file() && readFile(file.path()).find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(HostileDrop, ALinkInAFolderMovedAcrossFileSystemsNeverGoesUp)
{
    // Outgoing on a memory file system: the move is a copy.
    const fs::path out = fs::path("/dev/shm") / ("cvtest-outgoing-" + std::to_string(::getpid()));
    folders.out = out;
    start();
    dropFolderAsPlainUser("folder", "echo document > doc.pdf; ln -s '" + secret.string() + "' leak.pdf");
    ASSERT_TRUE(waitUntilDone(out / "folder")) << serviceLog();
    EXPECT_EQ(server.verifiedDocuments()["doc.pdf"], std::vector<std::string>{"document\n"});
    EXPECT_EQ(server.verifiedDocuments().count("leak.pdf"), 0u);
    EXPECT_FALSE(serverHolds(SECRET));
    EXPECT_TRUE(logHas("Not copying " + logQuoted(folders.in / "folder" / "leak.pdf"))) << serviceLog();
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "Outgoing is the service's alone";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(stop());
    fs::remove_all(out);
}

// Between listing the item and reading it, its dropper, who kept its working directory inside
// the folder, tries to put something else in place of a listed file. The user cannot: the tree is
// root's by then. Root itself (standing in for a dropper who won a race the take-over closes) gets
// the swap refused by the checks on the opened file.
TEST_F(HostileDrop, AFileSwappedAfterItWasListedIsNeverSentInItsPlace)
{
    const struct {
        const char* what;
        std::string swap; // run in the item's folder
        const char* refusal;
    } swaps[] = {
        {"a link to a root-only file", "rm -f b.pdf; ln -s '" + secret.string() + "' b.pdf",
         "it is not a regular file"},
        {"a pipe", "rm -f b.pdf; mkfifo b.pdf", "it is not a regular file"},
        {"another file", "echo other content > .x; mv -f .x b.pdf", "it was replaced since it was listed"},
    };
    start();
    int n = 0;
    for (const auto& s : swaps) {
        for (const bool byRoot : {false, true}) {
            SCOPED_TRACE(std::string(s.what) + (byRoot ? " by root" : " by the user"));
            const std::string name = "swap" + std::to_string(++n);
            const fs::path outPath = folders.out / name;
            const fs::path swapScript = folders.root.path() / (name + ".sh");
            writeFile(swapScript, s.swap + "\n");
            std::optional<ChildProcess> dropper;
            std::atomic<bool> dropperStarted = false;
            std::atomic<int> swapExit = -1;
            Uploader::setListedHook([&, outPath](const fs::path& listed) {
                if (listed != outPath || swapExit != -1)
                    return;
                if (byRoot) {
                    ChildProcess::Options inTheItem;
                    inTheItem.workDir = listed;
                    swapExit = run({"/bin/sh", "-e", swapScript.string()}, inTheItem).exitCode;
                    return;
                }
                ASSERT_TRUE(waitFor([&] { return dropperStarted.load(); }, 10s));
                dropper->signal(SIGUSR1);
                swapExit = dropper->waitExit(10s).value_or(-2);
            });
            // The dropper makes the folder, gives it its name and stays inside until told to swap.
            const fs::path hidden = folders.in / ("." + name);
            dropper.emplace(std::vector<std::string>{
                "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-ec",
                "trap 'sh -e " + swapScript.string() + " && exit 0 || exit 3' USR1; mkdir '" + hidden.string() +
                    "'; cd '" + hidden.string() + "'; echo original a > a.pdf; echo original b > b.pdf; mv '" +
                    hidden.string() + "' '" + (folders.in / name).string() + "'; while :; do sleep 0.05; done"});
            dropperStarted = true;
            ASSERT_TRUE(waitUntilDone(outPath)) << serviceLog();
            Uploader::setListedHook({});
            EXPECT_FALSE(serverHolds(SECRET));
            if (byRoot) {
                EXPECT_EQ(swapExit, 0);
                EXPECT_TRUE(logHas(logQuoted(outPath / "b.pdf") + ": " + s.refusal)) << serviceLog();
                continue;
            }
            EXPECT_EQ(swapExit, 3) << "the user could still change the taken folder";
            EXPECT_FALSE(serverHolds("other content"));
            const auto documents = server.verifiedDocuments();
            ASSERT_EQ(documents.count("b.pdf"), 1u);
            EXPECT_EQ(documents.at("b.pdf").back(), "original b\n");
        }
    }
    // The pipe a root swap left inside the last but one item never held anything up.
    EXPECT_TRUE(stop()) << "the service did not stop within 5 s";
}

// Hard links to a root-only file, as a user could make them only while the kernel let anybody
// link to files they cannot write (root makes them here): never sent, never changed.
TEST_F(HostileDrop, AHardLinkToARootOnlyFileIsNeitherUploadedNorChanged)
{
    start();
    const fs::path aside = folders.root.path() / "withlink";
    fs::create_directories(aside);
    writeFile(aside / "doc.pdf", "document\n");
    fs::create_hard_link(secret, aside / "linked.pdf");
    fs::create_hard_link(secret, folders.in / "linked.pdf");
    fs::rename(aside, folders.in / "withlink");
    ASSERT_TRUE(waitUntilDone(folders.out / "linked.pdf")) << serviceLog();
    ASSERT_TRUE(waitUntilDone(folders.out / "withlink")) << serviceLog();

    EXPECT_TRUE(logHas("Refusing " + logQuoted(folders.out / "linked.pdf"))) << serviceLog();
    EXPECT_TRUE(logHas("(a hard link)! Not uploading " + logQuoted(folders.out / "withlink" / "linked.pdf")))
        << serviceLog();
    EXPECT_FALSE(serverHolds(SECRET));
    EXPECT_EQ(server.verifiedDocuments().count("doc.pdf"), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readFile(secret), SECRET);
    EXPECT_TRUE(fs::exists(folders.backup / ".rejected" / "linked.pdf")) << "refused items are filed as rejected";
}

// A shared Incoming is taken from only while the kernel's fs.protected_hardlinks and
// fs.protected_symlinks are 1: else the service pauses with that reason (status, metrics, the
// configuration test), at the start of a run or as soon as it sees an item, and nothing moves.
TEST_F(HostileDrop, ASharedIncomingIsUsedOnlyWhileTheKernelProtectsLinks)
{
    kernel.set("protected_hardlinks", "0");
    fs::create_directories(folders.in);
    fs::permissions(folders.in, fs::perms::all | fs::perms::sticky_bit);
    const fs::path metrics = folders.root.path() / "metrics.prom";
    startService([&](json::Object& cfg) { cfg.set("MetricsFile", metrics.string()); }, false);
    ASSERT_TRUE(waitFor(
        [&] { return svc->paused() && svc->pauseReason().kind == Ipc::PauseReason::Kind::UnprotectedLinks; }, 10s))
        << serviceLog();
    EXPECT_NE(svc->pauseReason().detail.find("fs.protected_hardlinks is 0"), std::string::npos)
        << svc->pauseReason().detail;
    EXPECT_EQ(svc->pauseReason().detail.find("fs.protected_symlinks is"), std::string::npos)
        << "only what is off is named";
    EXPECT_TRUE(waitFor(
        [&] { return readFile(metrics).find("cvzuzi_paused{reason=\"unprotected_links\"} 1") != std::string::npos; },
        10s))
        << readFile(metrics);
    {
        Ipc::TestCfg cmd(nullptr);
        TestsRunner runner(cmd, std::make_unique<Settings>(svc->config().settings()), &prepareTestedFolders,
                           [] { return false; });
        while (runner.runNextStep(cmd)) {
        }
        std::string lines;
        for (std::string line; cmd.getRespLine(line);)
            lines += line + "\n";
        EXPECT_NE(lines.find("- Failed shared Incoming folder test: the service will not take items from it.\n"
                             "    -> Error: the folder " +
                             logQuoted(folders.in) +
                             " is shared with other users while "
                             "the kernel's fs.protected_hardlinks is 0"),
                  std::string::npos)
            << lines;
    }
    ASSERT_EQ(asPlainUser("echo waits > '" + (folders.in / "waits.pdf").string() + "'"), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fs::exists(folders.in / "waits.pdf")) << "nothing is taken while paused";

    kernel.set("protected_hardlinks", "1");
    ASSERT_TRUE(svc->changeState(SvcState::Resuming));
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / "waits.pdf"); }, 20s)) << serviceLog();

    // Turned off while the service runs: the next item it sees pauses it.
    kernel.set("protected_symlinks", "0");
    ASSERT_EQ(asPlainUser("echo stays > '" + (folders.in / "stays.pdf").string() + "'"), 0);
    ASSERT_TRUE(waitFor(
        [&] { return svc->paused() && svc->pauseReason().kind == Ipc::PauseReason::Kind::UnprotectedLinks; }, 10s))
        << serviceLog();
    EXPECT_NE(svc->pauseReason().detail.find("fs.protected_symlinks is 0"), std::string::npos)
        << svc->pauseReason().detail;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fs::exists(folders.in / "stays.pdf"));
    EXPECT_FALSE(fs::exists(folders.out / "stays.pdf"));
}

TEST_F(HostileDrop, AnItemSeenWhileTheKernelProtectedLinksIsNotTakenOnceItStopped)
{
    start();
    // An empty folder waits to be filled; filling it tells Incoming's watch nothing, so only the
    // item's own checks see it settle.
    const fs::path late = folders.in / "late";
    ASSERT_EQ(asPlainUser("mkdir '" + late.string() + "'"), 0);
    ASSERT_TRUE(waitForLog("Starting upload for " + logQuoted(late))) << serviceLog();
    kernel.set("protected_symlinks", "0");
    ASSERT_EQ(asPlainUser("echo page > '" + (late / "page.pdf").string() + "'"), 0);
    ASSERT_TRUE(waitFor(
        [&] { return svc->paused() && svc->pauseReason().kind == Ipc::PauseReason::Kind::UnprotectedLinks; }, 20s))
        << serviceLog();
    EXPECT_TRUE(fs::exists(late / "page.pdf"));
    EXPECT_FALSE(fs::exists(folders.out / "late"));
    EXPECT_FALSE(fs::exists(folders.backup / "late"));
}

TEST_F(HostileDrop, TraceLoggingWritesNoTokenAndOnlyAdministratorsReadTheLog)
{
    start([](json::Object& cfg) { cfg.set("EnableLogging", true).set("EnableCurlDbgLog", true); });
    dropFolderAsPlainUser("traced", "echo document > doc.pdf");
    ASSERT_TRUE(waitUntilDone(folders.out / "traced")) << serviceLog();
    const std::string log = serviceLog();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"("token"\s*:\s*"\*\*\*")")))
        << "the traced call shows the token masked";
    EXPECT_FALSE(std::regex_search(log, std::regex(R"("token"\s*:\s*"[^*])"))) << log;
    struct stat st {};
    ASSERT_EQ(::stat(Log::getLogFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (const struct group* admins = ::getgrnam("corvane")) {
        EXPECT_EQ(st.st_gid, admins->gr_gid);
    }
}

} // namespace
