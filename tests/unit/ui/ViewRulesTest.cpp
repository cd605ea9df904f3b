// What the client's windows show and decide, checked without a display.
#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace cvtest;

TEST(MainWindowBackground, PictureFollowsTheScreenDiagonalAfterScaling)
{
    // The numbers in the case comments are width squared plus height squared of the scaled size.
    // Small holds through 2,299,600, middle starts by 2,301,881, and big starts at exactly
    // 5,000,000 inclusive. The fraction of a scaled side is dropped. 800x600 at 2.0 becomes
    // 1600x1200, that is 4,000,000, so middle.
    const struct {
        int w, h;
        double scale;
        const char* picture;
    } cases[] = {
        {1000, 1140, 1.0, "wndBkgSml.png"}, // 2,299,600
        {1000, 1141, 1.0, "wndBkgMid.png"}, // 2,301,881
        {1000, 1999, 1.0, "wndBkgMid.png"}, // 4,996,001
        {1000, 2000, 1.0, "wndBkgBig.png"}, // exactly 5,000,000
        {667, 760, 1.5, "wndBkgSml.png"},   // 1000.5 x 1140 counts as 1000 x 1140
        {800, 600, 2.0, "wndBkgMid.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::backgroundImageFor(c.w, c.h, c.scale), c.picture) << c.w << "x" << c.h << " at " << c.scale;
}

Settings withAccepted(const char* listJson)
{
    json::Object o = json::strToObject(R"({"AccountId": "a", "SpoolerId": 5})");
    // The array text's length is passed explicitly to strToArray.
    o.set("SrvFileExts", json::strToArray(listJson, std::char_traits<char>::length(listJson)));
    return Settings(o);
}

TEST(BrowseFilter, NamesTheAcceptedTypesAndKeepsEveryFileSelectable)
{
    // The label joins the accepted extensions as "*.ext" with ";", while the filter pattern is the
    // second argument as given. Every file thus stays selectable.
    EXPECT_EQ(ui::acceptedFilesWildcard(withAccepted(R"(["pdf", "ps"])"), "*"), "Accepted Files (*.pdf;*.ps)|*");
}

TEST(ConfigurationTest, VerdictAndColoursFollowTheLinePrefixes)
{
    // As these cases show, the kind follows the prefix: "- " error, "* " warning, "+ " pass,
    // indented "->" description, and anything else plain.
    EXPECT_EQ(ui::testLineKind("- failed"), ui::TestLineKind::Error);
    EXPECT_EQ(ui::testLineKind("* warned"), ui::TestLineKind::Warning);
    EXPECT_EQ(ui::testLineKind("+ passed"), ui::TestLineKind::Pass);
    EXPECT_EQ(ui::testLineKind("    -> why"), ui::TestLineKind::Description);
    EXPECT_EQ(ui::testLineKind("  Testing ..."), ui::TestLineKind::Plain);
    // The first argument means errors were seen, the second warnings. An error wins even when
    // warnings were also seen.
    EXPECT_EQ(ui::testVerdict(true, true), "Configuration test failed!");
    EXPECT_EQ(ui::testVerdict(false, true), "Configuration test passed with warnings!");
    EXPECT_EQ(ui::testVerdict(false, false), "Configuration test successful.");
}

TEST(ConfigurationTest, ClientLogFolderFailureIsAWarningNamingTheFolder)
{
    TempDir dir;
    const std::vector<std::string> ok = ui::logFolderTestLines(dir.path());
    // Success gives exactly a "Testing" line and a "+" line, and the probe written into the folder
    // must be gone afterwards.
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0], "  Testing log folder UI access ...");
    EXPECT_EQ(ok[1], "+ Passed log folder UI access test.");
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file is removed";

    const fs::path missing = dir.path() / "gone";
    const std::vector<std::string> lines = ui::logFolderTestLines(missing);
    // A missing folder gives four lines. The failure is a "*" warning naming the folder, with
    // description lines under it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "* Failed log folder UI access test (\"" + missing.string() + "\"):");
    EXPECT_EQ(lines[2], "    -> Error: Folder \"" + missing.string() + "\" does not exist.");
    EXPECT_EQ(ui::testLineKind(lines[1]), ui::TestLineKind::Warning);
    EXPECT_EQ(ui::testLineKind(lines[3]), ui::TestLineKind::Description);
}

// Writes one byte so the file is not empty. The temporary stream is closed at the end of the
// statement.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(FolderChoice, EachRuleDecidesInItsOrder)
{
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out", backup = dir.path() / "backup";
    fs::create_directories(in);
    fs::create_directories(out);
    const fs::path file = dir.path() / "file";
    touch(file);
    const fs::path withLog = dir.path() / "withlog";
    fs::create_directories(withLog / "Log");
    const fs::path withOne = dir.path() / "one";
    fs::create_directories(withOne);
    touch(withOne / "a.pdf");

    using V = ui::FolderChoice;
    constexpr ui::FolderPair both = ui::FolderPair::Checked;
    constexpr ui::FolderPair backupOnly = ui::FolderPair::Unchanged;
    const struct {
        const char* which;
        // From the messages, a FolderSet lists Incoming, Outgoing and Backup in that order. Each
        // case is built so that one rule fires first, and later rules are not reached.
        ui::FolderSet folders;
        fs::path saved;
        ui::FolderPair pair;
        V::Verdict verdict;
        std::string message;
    } cases[] = {
        {"Incoming",
         {in / "b", out, in / "b" / "c"},
         {},
         both,
         V::Refuse,
         "Backup folder must not be inside or be the same as Incoming folder. Please choose different folder."},
        {"Incoming",
         {backup / "in", out, backup},
         {},
         both,
         V::Refuse,
         "Incoming folder must not be inside Backup folder. Please choose different folder."},
        {"Outgoing",
         {in, in / "x", backup},
         {},
         both,
         V::Refuse,
         "Outgoing folder must not be inside or be the same as Incoming folder. Please adjust folder paths."},
        {"Incoming",
         {out, out, backup},
         {},
         both,
         V::Refuse,
         "Incoming folder must not be inside or be the same as Outgoing folder. Please adjust folder paths."},
        {"Incoming", {out, out, backup}, {}, backupOnly, V::Accept, ""}, // a new Backup folder: in/out not compared
        {"Incoming", {withOne, out, backup}, withOne, both, V::Accept, ""},
        {"Incoming", {dir.path() / "new", out, backup}, {}, both, V::Accept, ""},
        {"Incoming", {in, out, backup}, {}, both, V::Accept, ""}, // exists, empty
        {"Outgoing",
         {in, file, backup},
         {},
         both,
         V::Refuse,
         "Outgoing path exists but is not a folder. Please choose a folder."},
        {"Incoming",
         {withLog, out, backup},
         {},
         both,
         V::Refuse,
         "Incoming folder exists and contains \"Log\". Please select different folder or clean it up first."},
        {"Incoming",
         {withOne, out, backup},
         {},
         both,
         V::Ask,
         "Incoming folder exists and any allowed items in it will be uploaded. Are you sure you want to use it?"
         "\n\nFolder contains 1 item: a.pdf;"},
    };
    for (const auto& c : cases) {
        // The saved path counts as already accepted. In the withOne case it turns the question
        // into Accept, while the same folder unsaved yields Ask, listing its count and names.
        const ui::FolderChoice choice = ui::checkFolder(c.which, c.folders, c.saved, c.pair);
        // The expected message is streamed, so a wrong verdict names the case that failed.
        EXPECT_EQ(choice.verdict, c.verdict) << c.message;
        EXPECT_EQ(choice.message, c.message);
    }
}

TEST(FolderChoice, TheListOfEntriesIsCutAt333Characters)
{
    TempDir dir;
    const fs::path in = dir.path() / "in";
    fs::create_directories(in);
    for (int i = 0; i < 20; ++i)
        touch(in / (std::string(30, 'f') + std::to_string(i + 10)));
    const ui::FolderChoice choice =
        ui::checkFolder("Incoming", {in, dir.path() / "out", dir.path() / "b"}, {}, ui::FolderPair::Checked);
    ASSERT_EQ(choice.verdict, ui::FolderChoice::Ask);
    const std::string head = "Folder contains 20 items: ";
    const std::string list = choice.message.substr(choice.message.find(head) + head.size());
    // The list keeps its first 333 characters and appends "...", 336 in all.
    EXPECT_EQ(list.size(), 336u);
    EXPECT_EQ(list.substr(333), "...");
}

// The dialog shows only some of the settings; saving must not reset the rest.
TEST(ConfigurationDialog, SavedSettingsKeepWhatTheDialogDoesNotShow)
{
    TempProductFolder product;
    const Settings received(json::strToObject(R"({
        "AccountId": "acct", "SpoolerId": 5, "KeyId": 7, "PublicKey": "key",
        "IpcPort": 45999, "ConcurrentUploads": 5, "IpcForceIP4": true, "MaxConnIdleSecs": 30,
        "EnableCurlDbgLog": true, "EnableLogging": false, "BackupExpireSecs": 1234,
        "SrvFileExts": ["pdf", "xml"]})"));

    ui::ShownSettings shown = ui::ShownSettings::from(received);
    // With no edits, saving must equal the received settings. On failure both are printed as
    // indented JSON for comparison.
    EXPECT_TRUE(ui::editedSettings(received, shown) == received)
        << "opening and saving changes nothing:\n"
        << ui::editedSettings(received, shown).serialize().toText(true) << "\n"
        << received.serialize().toText(true);

    shown[ui::Control::Trace] = true;
    shown[ui::Control::AcceptedExts] = std::string("pdf;tif");
    const Settings edited = ui::editedSettings(received, shown);
    EXPECT_TRUE(edited.mustTrace());
    EXPECT_EQ(ui::extsText(edited.srvAcceptedFileExts(), ui::EmptyExts::Unknown), "pdf;tif");
    // None of these keys has a control, so each must survive saving with its received value.
    EXPECT_EQ(edited.ipcPort(), 45999);
    EXPECT_EQ(edited.uploadThreadsCount(), 5u);
    EXPECT_TRUE(edited.ipcForceIP4());
    EXPECT_EQ(edited.maxConnIdleTime(), 30u);
    EXPECT_TRUE(edited.enableCurlDbgLog());
    // BackupExpireSecs is shown, yet an unedited 1234 is saved unchanged.
    EXPECT_EQ(edited.backupExpireSecs(), 1234u) << "a retention the server set is kept";
    EXPECT_EQ(edited.account(), "acct");
    EXPECT_EQ(edited.nodeId(), 5);
    EXPECT_EQ(edited.keyData(), "key");
}

// The bandwidth limit field shows the setting as written; a blank field saves "off", which is
// not written at all.
TEST(ConfigurationDialog, TheBandwidthLimitIsEditedAsWritten)
{
    TempProductFolder product;
    const Settings received(
        json::strToObject(R"({"AccountId": "acct", "SpoolerId": 5, "BandwidthLimit": "Sat-00:00,2M"})"));
    ui::ShownSettings shown = ui::ShownSettings::from(received);
    EXPECT_EQ(std::get<std::string>(shown[ui::Control::BandwidthLimit]), "Sat-00:00,2M");
    EXPECT_EQ(ui::editedSettings(received, shown).bandwidthLimit(), "Sat-00:00,2M");
    shown[ui::Control::BandwidthLimit] = std::string("Mon-Fri-08:00,256k Mon-Fri-18:00,off");
    EXPECT_EQ(ui::editedSettings(received, shown).bandwidthLimit(), "Mon-Fri-08:00,256k Mon-Fri-18:00,off");
    shown[ui::Control::BandwidthLimit] = std::string(" ");
    const Settings cleared = ui::editedSettings(received, shown);
    EXPECT_EQ(cleared.bandwidthLimit(), "off");
    EXPECT_TRUE(cleared.serialize().get("BandwidthLimit").isAbsent());
}

TEST(MainWindowStatus, SaysWhyTheServiceIsPausedAndWhichUploadIsInTrouble)
{
    // Times are formatted in local time, so TZ is fixed to UTC to make the expected texts hold on
    // any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    constexpr std::int64_t NOW = 1'700'000'000; // 2023-11-14 22:13:20 UTC
    using Kind = Ipc::PauseReason::Kind;
    const json::Array none;
    const json::Array waiting = json::strToArray(R"([{"name":"a.pdf","sts":"Upload Pending"}])");
    // a.pdf only waits with one entry left out. b.pdf failed and retries 35 s after NOW. c.pdf
    // failed with an error containing a newline. The trailing 7 is not an upload object.
    const json::Array uploads = json::strToArray(
        R"([{"name":"a.pdf","sts":"Upload Pending","leftOut":1},)"
        R"( {"name":"b.pdf","sts":"0% Uploaded","lastError":"HTTP status 503","nextAttempt":1700000035},)"
        R"( {"name":"c.pdf","sts":"40% Uploaded","lastError":"reset\nby peer","leftOut":2}, 7])");
    const struct {
        bool running;
        Ipc::PauseReason why;
        const json::Array& uploads;
        std::string line;
    } cases[] = {
        {true, {}, none, "Service running"},
        {false, {Kind::Administrator, 0, {}, "", 0, ""}, none, "Service paused by an administrator"},
        {false,
         {Kind::Administrator, 0, {}, "", NOW - 180, "local socket, process 7"},
         none,
         "Service paused by an administrator (local socket, process 7) since 2023-11-14 22:10:20 (3 min ago)"},
        {false,
         {Kind::Server, NOW + 3600, {}, "", 0, ""},
         none,
         "Service paused by the upload server until 2023-11-14 23:13:20 (in 60 min)"},
        {false, {Kind::Server, 0, {}, "", 0, ""}, none, "Service paused by the upload server until it is resumed"},
        {false,
         {Kind::MissingKeys, 0, {"KeyId", "PublicKey"}, "in \"/cfg.json\"", 0, ""},
         none,
         "Service paused because the configuration lacks the account keys \"KeyId\", \"PublicKey\" (in \"/cfg.json\")"},
        {false,
         {Kind::InvalidConfiguration, 0, {}, "cannot read \"/cfg.json\"", 0, ""},
         none,
         "Service paused because the configuration cannot be used: cannot read \"/cfg.json\""},
        {false, {}, none, "Service paused (no reason given: the service may be starting a run)"},
        // The first upload with an error is named, the others counted; one that only waits is fine.
        {true, {}, uploads, "Service running - b.pdf: HTTP status 503 (next attempt in 35 s) (and 1 more)"},
        {true, {}, waiting, "Service running - 1 upload"},
    };
    for (const auto& c : cases) {
        const ui::ServiceStatusText text = ui::serviceStatusText(c.running, c.why, c.uploads, NOW);
        EXPECT_EQ(text.line, c.line);
        // Only the uploads array, matched by address, has two troubled uploads, b.pdf and c.pdf.
        // The first is named in the line and the other is counted as "1 more".
        EXPECT_EQ(text.troubled, &c.uploads == &uploads ? 2u : 0u) << c.line;
    }
    // The details list every upload; a name or error cannot break a line.
    EXPECT_EQ(ui::serviceStatusText(true, {}, uploads, NOW).details,
              "a.pdf: Upload Pending; 1 entry left out (empty files, links; see the log)\n"
              "b.pdf: 0% Uploaded; next attempt 2023-11-14 22:13:55 (in 35 s); last error: HTTP status 503\n"
              "c.pdf: 40% Uploaded; last error: reset&x0Aby peer; 2 entries left out (empty files, links; see the "
              "log)");
}

} // namespace
