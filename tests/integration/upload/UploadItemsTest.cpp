// What the service program does with the items on its disk while they go up: folders zipped or
// sent file by file, links and pipes never sent, writers waited for, kills and stops survived,
// and Incoming rescanned where inotify sees nothing.
#include "tests/integration/upload/ServiceProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cvtest;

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
                << name << "/" << entry << "\n"
                << service.log();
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
        {"written in steps",
         "printf 'first 16 bytes..' >\"$0\"; while [ ! -e \"$2\" ]; do sleep 0.1; done; "
         "for i in 1 2 3; do sleep 1; printf '%s' \"$1\" >>\"$2\"; done",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path aside = service.in().parent_path() / (std::string("aside ") + c.folder);
        fs::create_directories(aside / c.within);
        const std::string file = std::string(c.folder) + ".pdf";
        const fs::path written = aside / c.within / file;
        ChildProcess writer(
            {"sh", "-c", c.writer, written.string(), page, (service.in() / c.folder / c.within / file).string()});
        ASSERT_TRUE(waitFor([&] { return fs::exists(written) && fs::file_size(written) == 16; }, 5s));
        fs::rename(aside, service.in() / c.folder);
        ASSERT_TRUE(arrives(file, 60s)) << service.log();
        EXPECT_EQ(server.verifiedDocuments().at(file),
                  std::vector<std::string>{"first 16 bytes.." + page + page + page});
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
    const ScopedMount fuse({"bindfs", "--no-allow-other", beneath.path().string(), service.in().string()},
                           service.in());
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

} // namespace
