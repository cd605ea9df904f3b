// What a server and a file name say never reaches further than they may: a session id names a
// fresh folder of its own and only ever one log line, and a name no server can be sent (it is
// no UTF-8) is rejected once. The service in this process against refserver.
#include "foundation/platform/Text.h"
#include "service/upload/SessionFolders.h"
#include "service/upload/UploadedMark.h"
#include "tests/integration/upload/RealSessionFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using namespace cvtest;

struct ServerNames : RealSessionFixture {
    fs::path rejected() const { return folders.backup / ".rejected"; }

    void drop(const std::string& name, const std::map<std::string, std::string>& folderFiles)
    {
        const fs::path aside = folders.root.path() / "aside";
        fs::create_directories(aside);
        for (const auto& [file, bytes] : folderFiles)
            writeFile(aside / file, bytes);
        fs::rename(aside, folders.in / name);
    }
    void drop(const std::string& name, const std::string& bytes)
    {
        writeFile(folders.root.path() / "aside", bytes);
        fs::rename(folders.root.path() / "aside", folders.in / name);
    }
    // The files of that name kept anywhere under the rejected folder.
    std::vector<fs::path> keptRejected(const std::string& name) const
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(rejected(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == name)
                found.push_back(it->path());
        return found;
    }
};

// A session id equal to a waiting item's folder, to the name the log excerpt would take from the
// refused item itself, or to a session folder that is there already: none of them reaches a
// document. The refused item is rejected whole, in a session of its own; the waiting item goes up
// whole, later.
TEST_F(ServerNames, ASessionIdNeverReachesAnotherItemNorTheRefusedItemsOwnFile)
{
    waits.shorten(1'000'000);
    startService();
    // The waiting item: its first file's reply is held while the other items' sessions open.
    server.control(R"({"action":"delay","ms":6000,"method":"PUT","path":"victim-a.pdf"})");
    drop("victim", {{"victim-a.pdf", "victim's first"}, {"victim-b.pdf", "victim's second"}});
    ASSERT_TRUE(waitForLog("Uploading file " + logQuoted(folders.out / "victim" / "victim-a.pdf"))) << serviceLog();
    const fs::path earlier = SessionFolders::sessionsFolder(folders.out) / "earlier";
    fs::create_directories(earlier);
    writeFile(earlier / "kept.pdf", "what an earlier session holds");

    const struct {
        const char* item; // refused: the server takes no such type
        const char* id;
        const char* serverError; // nullptr: the id is the session's, and the item is rejected in it
    } cases[] = {
        {"tool.exe", "victim", nullptr},
        {"s1.log", "s1", "would give the log excerpt the name of the item: a server error"},
        {"tool2.exe", "earlier", "names a session folder that is there already: a server error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        server.control(std::string(R"({"action":"session_id","id":")") + c.id + "\"}");
        drop(c.item, std::string("the refused ") + c.item);
        ASSERT_TRUE(waitFor([&] { return !keptRejected(c.item).empty(); }, 20s)) << serviceLog();
        EXPECT_EQ(readFile(keptRejected(c.item).front()), std::string("the refused ") + c.item);
        if (c.serverError) {
            EXPECT_TRUE(logHas("The server's session id " + logQuoted(std::string(c.id)) + " " + c.serverError))
                << serviceLog();
        }
    }
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / "victim"); }, 30s)) << serviceLog();
    const auto documents = server.verifiedDocuments();
    EXPECT_EQ(documents.at("victim-a.pdf"), std::vector<std::string>{"victim's first"});
    EXPECT_EQ(documents.at("victim-b.pdf"), std::vector<std::string>{"victim's second"});
    EXPECT_EQ(readFile(folders.backup / "victim" / "victim-a.pdf"), "victim's first");
    EXPECT_EQ(readFile(folders.backup / "victim" / "victim-b.pdf"), "victim's second");
    EXPECT_TRUE(keptRejected("victim-a.pdf").empty() && keptRejected("victim-b.pdf").empty()) << serviceLog();
    EXPECT_EQ(readFile(earlier / "kept.pdf"), "what an earlier session holds");
    EXPECT_FALSE(logHas("Rejected upload. " + logQuoted(folders.out / "victim")));
}

// What a crash leaves in the session folders: an item moved into its session folder before the
// server was done with it goes back to Outgoing and through a session of its own again; a
// session folder the server was done with (marked) is only disposed of, never sent again.
TEST_F(ServerNames, SessionFoldersACrashLeftAreTakenUpAtTheNextStart)
{
    const fs::path sessions = SessionFolders::sessionsFolder(folders.out);
    fs::create_directories(sessions / "crashed");
    writeFile(sessions / "crashed" / "cut.exe", "cut short");
    writeFile(sessions / "crashed" / "crashed.log", "log excerpt");
    fs::create_directories(sessions / "done");
    writeFile(sessions / "done" / "done.exe", "done with");
    writeFile(sessions / "done" / "done.log", "log excerpt");
    UploadedMark::write(sessions / "done", UploadedMark::Outcome::Rejected);
    waits.shorten(1'000'000);
    startService();
    ASSERT_TRUE(waitFor([&] { return !keptRejected("cut.exe").empty() && !keptRejected("done.exe").empty(); }, 20s))
        << serviceLog();
    EXPECT_EQ(readFile(keptRejected("cut.exe").front()), "cut short");
    EXPECT_EQ(keptRejected("done.exe"), std::vector<fs::path>{rejected() / "done" / "done.exe"});
    EXPECT_TRUE(logHas("Put " + logQuoted(folders.out / "cut.exe") + " back into Outgoing")) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(sessions); }, 10s)) << "no session folder nor mark is left";
    const auto documents = server.verifiedDocuments();
    EXPECT_EQ(documents.count("cut.exe"), 1u) << "it went up again, to be rejected";
    EXPECT_EQ(documents.count("done.exe"), 0u) << "never sent again";
}

// A session id holding a newline, or a C1 control that opens a terminal's control sequence, is
// written as one escaped log line and used for nothing; the item goes up in the next session.
TEST_F(ServerNames, ASessionIdWithAControlIsOneLogLineAndAServerError)
{
    waits.shorten(1'000'000);
    startService();
    const struct {
        const char* id; // as JSON writes it
        const char* logged;
    } cases[] = {
        {"forged\\nWARNING:Item deleted", "forged&x0AWARNING:Item deleted"},
        {"csi\\u009b2J", "csi&xC2&x9B2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        server.control(std::string(R"({"action":"session_id","id":")") + c.id + "\"}");
        const std::string name = std::string("after-") + c.logged[0] + ".pdf";
        drop(name, "document");
        ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / name); }, 20s)) << serviceLog();
        EXPECT_EQ(server.verifiedDocuments().at(name), std::vector<std::string>{"document"});
        EXPECT_TRUE(logHas(std::string("Server sent an unusable session id \"") + c.logged + "\"")) << serviceLog();
    }
    std::istringstream log(serviceLog());
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(line.starts_with("WARNING:Item deleted")) << line;
}

// A name that is no UTF-8 (here Latin-1) cannot be sent to any server: the item, a file or a
// folder holding such a name, is rejected once, kept with the rejected items and named in the mail.
TEST_F(ServerNames, ANameThatIsNoUtf8IsRejectedOnce)
{
    startService();
    const std::string latin1 = "Gr\xFC\xDF"
                               "e.pdf";
    // Waiting to be filled, it is listed to clients, its name escaped: the list stays JSON.
    drop("empty " + latin1, "");
    ASSERT_TRUE(waitForLog("Cannot move " + logQuoted(folders.in / ("empty " + latin1)))) << serviceLog();
    json::Object uploads;
    svc->reportUploads(uploads);
    EXPECT_NE(uploads.toText().find("\"empty Gr&xFC&xDFe.pdf\""), std::string::npos) << uploads.toText();
    waits.shorten(1'000'000);
    drop(latin1, "a file so named");
    drop("folder", {{"ok.pdf", "a fine name"}, {latin1, "a file so named inside"}});
    ASSERT_TRUE(waitFor([&] { return fs::exists(rejected() / latin1) && fs::exists(rejected() / "folder"); }, 20s))
        << serviceLog();
    for (const fs::path& bad : {folders.out / latin1, folders.out / "folder" / latin1})
        EXPECT_TRUE(waitForLog("Server answer: the name " + logQuoted(bad) + " is not valid UTF-8")) << serviceLog();
    EXPECT_EQ(readFile(rejected() / latin1), "a file so named");
    EXPECT_EQ(readFile(rejected() / "folder" / latin1), "a file so named inside");
    EXPECT_EQ(readFile(rejected() / "folder" / "ok.pdf"), "a fine name");
    EXPECT_TRUE(logHas("discarded and backed up to " + logQuoted(rejected() / latin1))) << "the mail names it";
    EXPECT_NE(serviceLog().find("\"" + (folders.out / "Gr&xFC&xDFe.pdf").string() + "\""), std::string::npos)
        << "its name is written escaped";
    EXPECT_TRUE(server.verifiedDocuments().empty());
    ASSERT_TRUE(stop());
    std::istringstream log(serviceLog());
    int rejections = 0;
    for (std::string line; std::getline(log, line);)
        rejections +=
            line.find("is not valid UTF-8") != std::string::npos && line.find("Not uploading") != std::string::npos;
    EXPECT_EQ(rejections, 2) << "each item once";
}

} // namespace
