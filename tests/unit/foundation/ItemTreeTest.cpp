// An item dropped by another user, read by root: listed, taken, opened and copied through
// descriptors only.
#include "foundation/platform/ItemTree.h"
#include "foundation/log/Log.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cvtest;

constexpr uid_t PLAIN_USER = 65534; // nobody

struct ItemTree : ::testing::Test {
    TempDir dir;
    fs::path item = dir.path() / "item";
    fs::path secret = dir.path() / "secret.pdf";

    // A folder holding a document, a sub-folder with another, a link to a root-only file, a
    // pipe and a hard link to that file: what a hostile dropper can make.
    ItemTree()
    {
        writeFile(secret, "root only");
        ::chmod(secret.c_str(), 0400);
        fs::create_directories(item / "sub");
        writeFile(item / "doc.pdf", "document");
        writeFile(item / "sub" / "page.pdf", "page");
        fs::create_symlink(secret, item / "link.pdf");
        ::mkfifo((item / "pipe.pdf").c_str(), 0600);
        ::chmod((item / "pipe.pdf").c_str(), 0666);
        fs::create_hard_link(secret, item / "hard.pdf");
    }
    static struct stat statOf(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
};

TEST_F(ItemTree, ListsWithoutFollowingAnythingFoldersFirstNamesInOrder)
{
    std::vector<std::pair<std::string, EntryType>> seen;
    for (const ItemEntry& e : listItem(item, ListDepth::WholeTree))
        seen.emplace_back(e.relative.string(), e.type);
    const std::vector<std::pair<std::string, EntryType>> expected = {
        {"", EntryType::Folder},          {"doc.pdf", EntryType::File},     {"hard.pdf", EntryType::File},
        {"link.pdf", EntryType::Link},    {"pipe.pdf", EntryType::Special}, {"sub", EntryType::Folder},
        {"sub/page.pdf", EntryType::File}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(listItem(item, ListDepth::TopLevel).size(), 6u) << "not recursive: the sub-folder's entries stay out";

    const std::vector<ItemEntry> single = listItem(item / "doc.pdf", ListDepth::WholeTree);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].relative.empty());
    EXPECT_TRUE(single[0].sendable());
    EXPECT_EQ(single[0].size, 8u);
}

TEST_F(ItemTree, OnlyTheListedFileOfItsOwnIsOpenedAndNothingBlocks)
{
    const std::vector<ItemEntry> listed = listItem(item, ListDepth::WholeTree);
    const auto entry = [&](const std::string& name) {
        for (const ItemEntry& e : listed)
            if (e.relative == name)
                return e;
        ADD_FAILURE() << name;
        return ItemEntry{};
    };
    // Swapped after the listing: a file for another, a sub-folder for a link to a folder
    // holding a file of that name.
    writeFile(dir.path() / "other", "other");
    fs::rename(dir.path() / "other", item / "doc.pdf");
    fs::create_directories(dir.path() / "elsewhere");
    writeFile(dir.path() / "elsewhere" / "page.pdf", "page");
    fs::rename(item / "sub", dir.path() / "sub-moved");
    fs::create_directory_symlink(dir.path() / "elsewhere", item / "sub");
    const struct {
        const char* name;
        const char* refusal;
    } cases[] = {
        {"doc.pdf", "it was replaced since it was listed"},
        {"hard.pdf", "it has another name elsewhere"},
        {"link.pdf", "it is not a regular file"},
        {"pipe.pdf", "it is not a regular file"},
        {"sub/page.pdf", "a folder on its way is gone or no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ItemFile::open(item, entry(c.name));
            ADD_FAILURE() << "opened";
        } catch (const ItemFileExc& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    // A pipe with no writer is refused at once; a file listed as it is reads whole.
    EXPECT_THROW(ItemFile::open(item / "pipe.pdf"), ItemFileExc);
    const ItemFile doc = ItemFile::open(item / "doc.pdf");
    std::string bytes(16, '\0');
    bytes.resize(doc.readAt(0, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, "other");
    EXPECT_EQ(doc.readAt(2, bytes.data(), 2), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "he");
}

TEST_F(ItemTree, TakingMakesTheTreeRootsButNeverTouchesAnotherNameOrALinksTarget)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking another user's files needs root";
    for (const fs::path& p : {item, item / "sub", item / "doc.pdf", item / "sub" / "page.pdf"}) {
        ASSERT_EQ(::lchown(p.c_str(), PLAIN_USER, PLAIN_USER), 0);
        ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 03777 : 06466), 0);
    }
    ::chmod((item / "sub" / "page.pdf").c_str(), 0444); // read-only: the service still disposes of it

    const std::vector<ItemEntry> left = takeItem(item);
    std::vector<std::string> leftNames;
    for (const ItemEntry& e : left)
        leftNames.push_back(e.relative.string());
    EXPECT_EQ(leftNames, (std::vector<std::string>{"hard.pdf", "link.pdf", "pipe.pdf"}));

    const struct {
        fs::path path;
        mode_t mode;
    } taken[] = {{item, 0755}, {item / "sub", 0755}, {item / "doc.pdf", 0644}, {item / "sub" / "page.pdf", 0644}};
    for (const auto& t : taken) {
        SCOPED_TRACE(t.path);
        const struct stat st = statOf(t.path);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, t.mode);
    }
    const struct stat original = statOf(secret);
    EXPECT_EQ(original.st_mode & 07777, 0400u) << "a hard link's other name keeps its mode";
    EXPECT_EQ(statOf(item / "pipe.pdf").st_mode & 07777, 0666u) << "a pipe is left as it is";

    // A single file with another name elsewhere is left whole as the item.
    const std::vector<ItemEntry> single = takeItem(item / "hard.pdf");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].relative.empty());
    EXPECT_EQ(statOf(secret).st_mode & 07777, 0400u);
}

TEST_F(ItemTree, CopiesAcrossFileSystemsLeaveOutWhatIsNoFileOfItsOwn)
{
    // /dev/shm is a memory file system: a rename there crosses volumes.
    const fs::path other = fs::path("/dev/shm") / ("cvtest-item-" + std::to_string(::getpid()));
    // A copy keeps each file's modification time, which its zip entry will carry.
    const timespec written[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (item / "sub" / "page.pdf").c_str(), written, 0), 0);
    ASSERT_TRUE(FileMoves::move(item, other));
    EXPECT_FALSE(fs::exists(item));
    std::vector<std::string> copied;
    for (const ItemEntry& e : listItem(other, ListDepth::WholeTree))
        copied.push_back(e.relative.string());
    EXPECT_EQ(copied, (std::vector<std::string>{"", "doc.pdf", "sub", "sub/page.pdf"}));
    EXPECT_EQ(readFile(other / "sub" / "page.pdf"), "page");
    EXPECT_EQ(statOf(other / "sub" / "page.pdf").st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(statOf(other / "sub" / "page.pdf").st_mtim.tv_nsec, 123'456'789);
    Log::flush();
    const std::string log = readFile(Log::getLogFilePath());
    for (const char* name : {"hard.pdf", "link.pdf", "pipe.pdf"})
        EXPECT_NE(log.find("Not copying " + logQuoted(item / name)), std::string::npos) << name;
    EXPECT_EQ(readFile(secret), "root only");

    // A copy the caller stops is removed again; the original stays whole.
    int asked = 0;
    const std::string big(3 << 20, 'x');
    writeFile(other / "big.pdf", big);
    EXPECT_FALSE(FileMoves::move(other, item, [&] { return ++asked < 2; }));
    EXPECT_EQ(asked, 2) << "asked after every block of a megabyte until told to stop";
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(readFile(other / "big.pdf"), big);
    fs::remove_all(other);
}

// A folder on another file system than the test's folder, removed at the end.
struct OtherFileSystem {
    // /dev/shm is a memory file system: a rename there crosses volumes.
    const fs::path root = fs::path("/dev/shm") / ("cvtest-cross-" + std::to_string(::getpid()));
    OtherFileSystem() { fs::create_directories(root); }
    ~OtherFileSystem() { fs::remove_all(root); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(root))
            found.push_back(e.path().filename().string());
        return found;
    }
};

TEST_F(ItemTree, ACopyAcrossFileSystemsTakesItsNameOnlyWhenWhole)
{
    const OtherFileSystem other;
    const std::string big(3 << 20, 'b');
    writeFile(item / "big.pdf", big);
    std::vector<std::vector<std::string>> seen;
    ASSERT_TRUE(FileMoves::move(item, other.root / "item", [&] {
        seen.push_back(other.names());
        return true;
    }));
    // While it is written, the copy has a hidden name of its own, one no scan takes.
    ASSERT_FALSE(seen.empty());
    for (const std::vector<std::string>& names : seen) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(".")) << names[0];
        EXPECT_TRUE(isUnfinishedMove(other.root / names[0])) << names[0];
    }
    EXPECT_EQ(other.names(), std::vector<std::string>{"item"});
    EXPECT_EQ(readFile(other.root / "item" / "big.pdf"), big);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), secret) << "the original left nothing behind";
    for (const char* name : {"item", ".item.zip.partial", ".item.done", ".cvzmove-", ".cvzmove-1.zip"})
        EXPECT_FALSE(isUnfinishedMove(other.root / name)) << name;

    // A single file, the same way; a stopped copy leaves nothing under any name.
    writeFile(dir.path() / "single.pdf", big);
    EXPECT_FALSE(FileMoves::move(dir.path() / "single.pdf", other.root / "single.pdf", [] { return false; }));
    EXPECT_EQ(other.names(), std::vector<std::string>{"item"});
    EXPECT_EQ(readFile(dir.path() / "single.pdf"), big);
    ASSERT_TRUE(FileMoves::move(dir.path() / "single.pdf", other.root / "single.pdf"));
    EXPECT_EQ(readFile(other.root / "single.pdf"), big);
    EXPECT_FALSE(fs::exists(dir.path() / "single.pdf"));
}

TEST_F(ItemTree, AnOriginalSwappedWhileCopiedIsNeitherEmptiedNorRemoved)
{
    // Whoever dropped the item exchanges it with another folder of theirs while it is copied:
    // the copy is of the item, and what now has the item's name is not the service's to remove.
    const OtherFileSystem other;
    writeFile(item / "big.pdf", std::string(3 << 20, 'b'));
    const fs::path decoy = dir.path() / "decoy";
    fs::create_directories(decoy);
    writeFile(decoy / "kept.pdf", "not the item's");
    bool swapped = false;
    EXPECT_FALSE(FileMoves::move(item, other.root / "item", [&] {
        if (!std::exchange(swapped, true)) {
            EXPECT_EQ(::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
        }
        return true;
    }));
    EXPECT_EQ(readFile(item / "kept.pdf"), "not the item's");
    EXPECT_EQ(readFile(decoy / "doc.pdf"), "document");
    EXPECT_TRUE(other.names().empty()) << "the copy went again: the item stays where it is";
}

TEST_F(ItemTree, TheInUseCheckNeverOpensAFileThroughALink)
{
    // While the service asks whether the item's files are still open, their dropper swaps a
    // sub-folder with a link to another folder, again and again: no file there is ever opened.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "page.pdf", "somebody else's");
    fs::create_directory_symlink(elsewhere, dir.path() / "link");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (elsewhere / "page.pdf").c_str(), IN_OPEN), 0);
    fs::create_directories(dir.path() / "taken");
    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        const fs::path sub = item / "sub";
        const fs::path link = dir.path() / "link";
        while (!done)
            if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int asked = 0;
    for (; std::chrono::steady_clock::now() < until; ++asked)
        EXPECT_FALSE(FileMoves::lockAndMovePath(item, dir.path() / "taken")) << "the target is taken";
    done = true;
    swapper.join();
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "opened through the link; asked " << asked << " times";
    ::close(watch);
    EXPECT_GT(swaps, 100);
}

TEST_F(ItemTree, RemovingATreeNeverFollowsALink)
{
    const fs::path links = dir.path() / "links";
    fs::create_directories(links);
    fs::create_directory_symlink(item, links / "to-folder");
    for (const fs::path& p : {links / "to-folder", links / "missing"}) {
        std::error_code ec;
        FileMoves::removeTree(p, ec);
        EXPECT_FALSE(ec) << p << ": " << ec.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
    EXPECT_EQ(listItem(item, ListDepth::WholeTree).size(), 7u) << "what the link led to is whole";
    std::error_code ec;
    EXPECT_EQ(FileMoves::removeTree(item, ec), 7u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
    EXPECT_EQ(readFile(secret), "root only") << "a link and a hard link inside go as names only";
}

} // namespace

namespace {

// A move cut short whose copy cannot take its name, nor its original go back: neither start
// after it removes the original.
TEST(MovesCutShort, AnOriginalThatCanNeitherGoOnNorBackIsKept)
{
    cvtest::TempDir dir;
    const fs::path from = dir.path() / "from";
    const fs::path to = dir.path() / "to";
    fs::create_directories(from / ".cvzmove-00000000deadbeef.orig");
    fs::create_directories(to);
    cvtest::writeFile(to / ".cvzmove-00000000deadbeef.copy", "the copy");
    cvtest::writeFile(to / "page.pdf", "another item in the way");
    cvtest::writeFile(from / ".cvzmove-00000000deadbeef.orig" / "page.pdf", "the original");
    cvtest::writeFile(from / "page.pdf", "another item in the way");
    for (int start = 0; start < 2; ++start) {
        finishMovesCutShort(from, to);
        removeMovedOriginals(from);
    }
    EXPECT_EQ(cvtest::readFile(from / ".cvzmove-00000000deadbeef.kept" / "page.pdf"), "the original");
    EXPECT_EQ(cvtest::readFile(from / "page.pdf"), "another item in the way");
    EXPECT_EQ(cvtest::readFile(to / "page.pdf"), "another item in the way");
}

} // namespace
