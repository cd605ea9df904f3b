// What a client checks before a drop, what it sends for an item, and what "move" removes after.
#include "CVZuzi/core/DropChecks.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cvtest;

// The service accepts pdf, txt and zip and ignores tmp; only UseDirName varies between tests.
Settings serviceSettings(bool useDirName)
{
    json::Object o = json::strToObject(R"({"IgnoredExtension": ["tmp"], "SrvFileExts": ["pdf", "txt", "zip"]})");
    o.set("UseDirName", useDirName);
    return Settings(o);
}

// Files and folders in a temporary folder: "name" a file with a few bytes, "name/" a folder.
struct Fixture {
    TempDir dir;
    // Entries ending in "/" become folders. Files get "bytes of " plus their name, so each is
    // non-empty and the sizes differ.
    explicit Fixture(std::initializer_list<std::string> entries)
    {
        for (const std::string& e : entries) {
            if (e.ends_with("/"))
                fs::create_directories(dir.path() / e);
            else {
                // Parents are made first so that nested names such as "scans/p1.pdf" can be
                // written.
                fs::create_directories((dir.path() / e).parent_path());
                writeFile(dir.path() / e, "bytes of " + e);
            }
        }
    }
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

TEST(DropChecks, IgnoredItemsAreLeftOutAndOneUnacceptableFileRefusesTheWholeDrop)
{
    struct Case {
        std::initializer_list<std::string> fixture;
        std::vector<std::string> dropped;
        std::vector<std::string> sent;
        // An empty refusal means the drop is accepted and the sent items are as listed.
        std::string refusal; // "{dir}" stands for the fixture's folder
    };
    // "b.TMP" is ignored despite its letter case, and "p2.PDF" is accepted. One "x.exe" refuses
    // the whole drop, leaving nothing sent. Inside a folder, "old.zip" and a subfolder are refused
    // even though a top-level zip is accepted. ".DS_Store" counts as ignorable alongside "a.tmp",
    // which leaves nothing to send.
    const Case cases[] = {
        {{"a.pdf", "b.TMP", "c.txt"}, {"a.pdf", "b.TMP", "c.txt"}, {"a.pdf", "c.txt"}, ""},
        {{"a.zip", "scans/p1.pdf", "scans/p2.PDF"}, {"a.zip", "scans"}, {"a.zip", "scans"}, ""},
        {{"a.pdf", "x.exe"},
         {"a.pdf", "x.exe"},
         {},
         "Drop operation failed.\n\nCan not send for upload \"{dir}/x.exe\".\n\"x.exe\" has unacceptable file type"},
        {{"scans/p1.pdf", "scans/old.zip"},
         {"scans"},
         {},
         "Drop operation failed.\n\nCan not send for upload \"{dir}/scans\".\n\"old.zip\" has unacceptable file type"},
        {{"scans/p1.pdf", "scans/more/"},
         {"scans"},
         {},
         "Drop operation failed.\n\nCan not send for upload \"{dir}/scans\".\n\"more\" has unacceptable file type"},
        {{"a.tmp", ".DS_Store"}, {"a.tmp", ".DS_Store"}, {}, "Drop operation failed.\n\nAll items ignorable."},
    };
    for (const Case& c : cases) {
        Fixture f(c.fixture);
        std::vector<fs::path> dropped, sent;
        for (const std::string& name : c.dropped)
            dropped.push_back(f / name);
        for (const std::string& name : c.sent)
            sent.push_back(f / name);
        std::string refusal = c.refusal;
        // 5 is the length of "{dir}", which is replaced by this fixture's real folder.
        if (const auto at = refusal.find("{dir}"); at != std::string::npos)
            refusal.replace(at, 5, f.dir.path().string());
        // Labelled by the first dropped name, which differs in every case.
        SCOPED_TRACE(c.dropped.front());
        const DropChecks::Checked checked = DropChecks::checkItems(serviceSettings(false), dropped);
        EXPECT_EQ(checked.items, sent);
        EXPECT_EQ(checked.refusal, refusal);
    }
}

TEST(DropChecks, FolderGetsATitleFileOnlyWhenTheServiceUsesFolderNamesAndTheFolderHasNoJson)
{
    // The title file's content; its size is what the folder gains when one is added.
    const std::string title = R"({"title":"scans"})";
    struct Case {
        std::initializer_list<std::string> fixture;
        bool useDirName;
        std::uint64_t extraBytes;
    };
    // A title is added only with UseDirName on and no JSON file in the folder; "meta.JSON" counts
    // despite its case. The disk file count stays 2 in each case, so the title is not counted as a
    // disk file.
    const Case cases[] = {
        {{"scans/p1.pdf", "scans/p2.pdf"}, true, title.size()},
        {{"scans/p1.pdf", "scans/p2.pdf"}, false, 0},
        {{"scans/p1.pdf", "scans/meta.JSON"}, true, 0},
    };
    for (const Case& c : cases) {
        Fixture f(c.fixture);
        std::uint64_t onDisk = 0;
        // Sums the sizes of the files directly in "scans", for comparison with the command's
        // total.
        for (const fs::directory_entry& e : fs::directory_iterator(f / "scans"))
            onDisk += e.file_size();
        const DropChecks::Prepared p = DropChecks::prepareItem({}, serviceSettings(c.useDirName), f / "scans");
        ASSERT_TRUE(p.cmd) << p.error;
        EXPECT_EQ(p.cmd->totalBytes(), onDisk + c.extraBytes) << "use folder name " << c.useDirName;
        EXPECT_EQ(p.cmd->diskFiles().size(), 2u);
    }
}

TEST(DropChecks, EmptyItemsAreErrorsThatNameThem)
{
    // The fixture first writes bytes into "blank.pdf", so it is emptied afterwards.
    Fixture f({"empty/", "blank.pdf"});
    writeFile(f / "blank.pdf", "");
    const Settings settings = serviceSettings(true);
    // An empty folder is named with logQuoted. An empty file and a missing one share a single
    // message.
    EXPECT_EQ(DropChecks::prepareItem({}, settings, f / "empty").error, ::logQuoted(f / "empty") + " is empty");
    EXPECT_EQ(DropChecks::prepareItem({}, settings, f / "blank.pdf").error,
              "Item(s) at \"" + (f / "blank.pdf").string() + "\" is empty or not accessible");
    EXPECT_EQ(DropChecks::prepareItem({}, settings, f / "missing.pdf").error,
              "Item(s) at \"" + (f / "missing.pdf").string() + "\" is empty or not accessible");
}

// Each of the long names is 24 bytes quoted, and two with ", " make 50, so the third is replaced
// by "..." and the count (3 items). An empty list gives an empty text even for a copy.
TEST(DropChecks, SummaryNamesItemsUntilFiftyBytesThenCounts)
{
    EXPECT_EQ(DropChecks::summary({"/x/a.pdf", "/y/b.pdf"}, true), R"(Copy of "a.pdf", "b.pdf" dropped for upload)");
    EXPECT_EQ(DropChecks::summary({"/x/a.pdf"}, false), R"("a.pdf" dropped for upload)");
    EXPECT_EQ(DropChecks::summary({"/d/document-number-01.pdf", "/d/document-number-02.pdf", "/d/c.pdf"}, false),
              R"("document-number-01.pdf", "document-number-02.pdf", ... (3 items) dropped for upload)");
    EXPECT_EQ(DropChecks::summary({}, true), "");
}

TEST(DropChecks, MoveRemovesOnlyWhatWasSentUnchangedAndTheFolderOnlyWhenEmpty)
{
    Fixture f({"scans/p1.pdf", "scans/p2.pdf", "scans/p3.pdf", "scans/p4.pdf", "scans/sub/keep.pdf", "one.pdf",
               "two/a.pdf", "two/b.pdf"});
    // The FileDrop has no processor; it is only prepared so that SentItem can record the disk
    // files as they were at send time.
    const auto sentOf = [&](const std::string& item) {
        auto cmd = std::make_shared<Ipc::FileDrop>(nullptr, f / item);
        EXPECT_TRUE(cmd->prepareReq());
        return DropChecks::SentItem(f / item, cmd->diskFiles());
    };
    const DropChecks::SentItem scans = sentOf("scans");
    const DropChecks::SentItem one = sentOf("one.pdf");
    const DropChecks::SentItem two = sentOf("two");

    // After sending, p2 grows and p3 keeps its size but gets a later time. p4 grows but has its
    // time set back, so it is caught by size alone. late.pdf was never sent.
    writeFile(f / "scans/p2.pdf", "bytes of scans/p2.pdf, and more");                      // grew
    fs::last_write_time(f / "scans/p3.pdf", fs::last_write_time(f / "scans/p3.pdf") + 1s); // same size, rewritten
    const fs::file_time_type p4Sent = fs::last_write_time(f / "scans/p4.pdf");
    writeFile(f / "scans/p4.pdf", "bytes of scans/p4.pdf, and more"); // grew, its time set back
    fs::last_write_time(f / "scans/p4.pdf", p4Sent);
    writeFile(f / "scans/late.pdf", "arrived after the drop");

    // Only p1 is unchanged. The kept list names p2, p3, p4 and the folder, which is not empty.
    // late.pdf and sub/keep.pdf stay without being listed, as they were not sent.
    const std::vector<std::string> kept = scans.remove();
    EXPECT_FALSE(fs::exists(f / "scans/p1.pdf"));
    for (const char* stays : {"scans/p2.pdf", "scans/p3.pdf", "scans/p4.pdf", "scans/late.pdf", "scans/sub/keep.pdf"})
        EXPECT_TRUE(fs::exists(f / stays)) << stays;
    EXPECT_EQ(kept.size(), 4u) << "p2, p3, p4 and the folder";

    // A single unchanged file goes with nothing kept. "two" is removed because both its files went
    // and it was left empty.
    EXPECT_TRUE(one.remove().empty());
    EXPECT_FALSE(fs::exists(f / "one.pdf"));
    EXPECT_TRUE(two.remove().empty());
    EXPECT_FALSE(fs::exists(f / "two"));
}

} // namespace
