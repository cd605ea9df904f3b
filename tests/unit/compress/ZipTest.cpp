/*
 * Tests the Zip writer and the Unzip reader against each other and against outside readers:
 * Python's zipfile through pythonEntries, Info-ZIP's unzip test mode, and the zip tool. Each test
 * writes archives into a temporary folder, then compares entry names, archive order, contents,
 * sizes, time stamps and UTF-8 flags with what the readers report. Other tests cover adding to
 * existing archives, stopping part-way through, ZIP64 end records from 65,535 entries on, and the
 * exact ZipExc message each bad input or failed write produces. The helpers above the tests build
 * archives from memory, patch archive bytes, set and read file times, and format a time the way a
 * zip reader shows it.
 */
#include "foundation/compress/Zip.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/compress/Unzip.h"
#include "tests/unit/compress/ZipTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

using namespace ziptest;
using Compress::Unzip;
using Compress::Zip;
using Compress::ZipExc;

namespace {

// Opens the archive at the given level, where -1 is the default, adds each pair as an entry in
// order, and closes it. An existing archive is added to, which the append and ZIP64 tests rely on.
void zipData(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries, int level = -1)
{
    Zip zip(archive, level);
    for (const auto& [name, bytes] : entries)
        zip.addFileFromData(name, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    zip.close();
}

// Keeps the entries' order, so comparing the result also checks archive order.
std::vector<std::string> names(const std::vector<ReadEntry>& entries)
{
    std::vector<std::string> out;
    for (const ReadEntry& entry : entries)
        out.push_back(entry.name);
    return out;
}

// Patches a 32-bit little-endian field at `offset` after the first occurrence of `signature`.
void patchField(std::string& archive, const std::string& signature, std::size_t offset, std::uint32_t value)
{
    // ASSERT_NE only returns from this helper on failure, so the caller goes on with the unpatched
    // string while the test is already marked failed.
    const std::size_t at = archive.find(signature);
    ASSERT_NE(at, std::string::npos);
    // Writes the lowest byte first. For example, 36 + 100 = 136 becomes the bytes 136, 0, 0, 0.
    for (int i = 0; i < 4; ++i)
        archive[at + offset + i] = static_cast<char>(value >> (8 * i));
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A value of -1 lets mktime work out whether daylight saving applies on that date, so the
    // result is the wall-clock time given.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

void setModified(const fs::path& file, std::time_t when)
{
    // Sets the access time and the modification time both to `when`. Flags of 0 make a symbolic
    // link be followed.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::time_t modifiedOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    // When stat fails, the failure is recorded and the zeroed struct yields 0.
    return st.st_mtime;
}

// How a zip reader shows a time from 1980 to 2107: local time, rounded down to two seconds.
std::string zipStamp(std::time_t when)
{
    when -= when % 2; // time zones differ from UTC by whole minutes
    std::tm local{};
    // For example, an odd second such as ...27 becomes ...26 before the time is converted to local
    // time.
    localtime_r(&when, &local);
    char text[32];
    // The fixed-width format matches ReadEntry::stamp, so string order equals time order. The
    // range check on the note's stamp depends on that.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Space comes back, after a failure to write.
void freeDiskSpace()
{
    const rlimit growth{RLIM_INFINITY, RLIM_INFINITY};
    // Lifting the soft limit back to infinity is allowed because zipWithoutDiskSpace keeps the
    // hard limit at infinity.
    setrlimit(RLIMIT_FSIZE, &growth);
}

// Runs in a death-test child: no file may grow, so every write to the archive fails. Exits 0 when
// the action throws the expected message.
[[noreturn]] void zipWithoutDiskSpace(const fs::path& archive, const std::function<void(Zip&)>& action,
                                      const std::string& message)
{
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child, so Zip gets to see the failure and throw.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft limit of 0 forbids any growth. The unlimited hard limit lets freeDiskSpace raise
    // the soft limit again.
    const rlimit noGrowth{0, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &noGrowth);
    Zip zip(archive, -1);
    const std::string got = zipError([&] { action(zip); });
    // The message goes to stderr so a mismatch can be seen in the death test's output.
    std::fprintf(stderr, "%s", got.c_str());
    // std::_Exit does not unwind, so the Zip destructor never runs and cannot add writes or throws
    // of its own. The exit code is 0 only on an exact match.
    std::_Exit(got == message ? 0 : 1);
}

} // namespace

// The parameter is the compression level handed to Zip.
class ZipLevels : public ::testing::TestWithParam<int> {};

TEST_P(ZipLevels, FolderAndDataEntriesReadBackAlikeByEveryReader)
{
    cvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "item";
    fs::create_directories(dir / "sub");
    // Empty, compressible, random and multi-block contents, plus a name with non-ASCII bytes.
    const std::vector<std::pair<std::string, std::string>> samples = {
        {"empty.txt", ""},
        {"letter.txt", textBytes(200'000)},
        {"photo.jpg", randomBytes(300'000, 1)},
        {"scan.pdf", randomBytes(2 * 1'048'576 + 7, 2)}, // spans three read blocks
        {"Résumé & co.txt", "a UTF-8 name"},
    };
    for (const auto& [name, bytes] : samples)
        cvtest::writeFile(dir / name, bytes);
    // Neither a sub-folder nor a symbolic link belongs to the folder's own files.
    cvtest::writeFile(dir / "sub" / "nested.txt", "not zipped");
    fs::create_symlink(dir / "letter.txt", dir / "link.txt");
    const std::string note = "added from memory";
    cvtest::writeFile(tmp.path() / "note.txt", note);

    const fs::path archive = tmp.path() / "item.zip";
    // zippingFrom and zippingTo bracket the time span in which the data entry, which has no file
    // of its own, gets its stamp.
    const std::time_t zippingFrom = std::time(nullptr);
    {
        Zip zip(archive, GetParam());
        // The "d/" prefix is put in front of each listed file's name. A true result means the
        // listing ran to its end without being stopped.
        EXPECT_TRUE(zip.addListedFiles(dir, listItem(dir, ListDepth::TopLevel), "d/"));
        zip.addFileFromData("note.txt", note.data(), static_cast<std::uint32_t>(note.size()));
        zip.close();
    }
    const std::time_t zippingTo = std::time(nullptr);

    // Expected: the folder's files in name order, then the data entry.
    std::vector<std::pair<std::string, fs::path>> expected;
    for (const auto& [name, bytes] : samples)
        expected.emplace_back("d/" + name, dir / name);
    // This is byte order. For example, "d/Résumé & co.txt" comes first because 'R' sorts before
    // every lowercase letter.
    std::sort(expected.begin(), expected.end());
    expected.emplace_back("note.txt", tmp.path() / "note.txt");

    // unzip, Python and our own Unzip all read the same archive, so a fault that only one reader
    // tolerates still fails the test.
    EXPECT_TRUE(unzipAccepts(archive));
    const std::vector<ReadEntry> read = pythonEntries(archive);
    ASSERT_EQ(read.size(), expected.size());
    Unzip unzip(archive);
    // An empty prefix selects every entry, in archive order.
    std::vector<std::string> ourNames = unzip.filePathsWithPrefix("");
    ASSERT_EQ(ourNames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, file] = expected[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(read[i].name, name);
        EXPECT_EQ(read[i].size, fs::file_size(file));
        EXPECT_EQ(read[i].sha1, sha1Of(file));
        if (name == "note.txt") { // written from memory: the time it was written
            // A plain string comparison works here because stamps have a fixed width and run from
            // the year down to the second.
            EXPECT_GE(read[i].stamp, zipStamp(zippingFrom));
            EXPECT_LE(read[i].stamp, zipStamp(zippingTo));
        } else {
            EXPECT_EQ(read[i].stamp, zipStamp(modifiedOf(file)));
        }
        EXPECT_EQ(ourNames[i], name);
        EXPECT_EQ(unzip.getExistingFileStrData(name), cvtest::readFile(file));
    }
}

// The levels are zlib's default (-1), stored (0), fastest (1) and best (9).
INSTANTIATE_TEST_SUITE_P(Levels, ZipLevels, ::testing::Values(-1, 0, 1, 9));

TEST(Zip, EntriesCarryTheFilesModificationTimeWithinTheYearsZipCanShow)
{
    struct Case {
        const char* name;
        std::time_t modified;
        const char* shown; // as zipfile shows it, local time
    };
    // Odd seconds round down to the two-second unit. Times before 1980, including ones before
    // 1970, show as the first moment of 1980. Times after 2107 show as the last stamp the format
    // holds.
    const Case cases[] = {
        {"plain.pdf", localTime(2026, 3, 14, 15, 9, 26), "2026-03-14 15:09:26"},
        {"odd-second.pdf", localTime(2026, 3, 14, 15, 9, 27), "2026-03-14 15:09:26"},
        {"first-day.pdf", localTime(1980, 1, 1, 0, 0, 0), "1980-01-01 00:00:00"},
        {"before-1980.pdf", localTime(1979, 12, 31, 23, 59, 59), "1980-01-01 00:00:00"},
        {"before-1970.pdf", localTime(1969, 12, 31, 23, 59, 59), "1980-01-01 00:00:00"},
        {"last-day.pdf", localTime(2107, 12, 31, 23, 59, 58), "2107-12-31 23:59:58"},
        {"after-2107.pdf", localTime(2108, 1, 1, 0, 0, 0), "2107-12-31 23:59:58"},
    };
    cvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "item";
    fs::create_directories(dir);
    for (const Case& c : cases) {
        cvtest::writeFile(dir / c.name, c.name);
        setModified(dir / c.name, c.modified);
    }
    const fs::path archive = tmp.path() / "item.zip";
    {
        Zip zip(archive, -1);
        EXPECT_TRUE(zip.addListedFiles(dir, listItem(dir, ListDepth::TopLevel), ""));
        // addFile also takes its time from the file, so single.pdf must show plain.pdf's time.
        zip.addFile("single.pdf", dir / "plain.pdf");
        zip.close();
    }
    EXPECT_TRUE(unzipAccepts(archive));
    std::map<std::string, std::string> shown;
    for (const ReadEntry& entry : pythonEntries(archive))
        shown[entry.name] = entry.stamp;
    for (const Case& c : cases)
        EXPECT_EQ(shown[c.name], c.shown) << c.name;
    EXPECT_EQ(shown["single.pdf"], "2026-03-14 15:09:26");
}

TEST(Zip, AddsToAnExistingArchiveAndCreatesAMissingOne)
{
    cvtest::TempDir tmp;
    const fs::path archive = tmp.path() / "grow.zip";
    zipData(archive, {{"first.txt", "one"}});
    {
        // Reopening an existing archive adds to it; the entries already there stay.
        Zip zip(archive, -1);
        // A failed addition leaves the archive usable, also one that failed with its entry begun.
        EXPECT_NE(zipError([&] { zip.addFile("lost.txt", tmp.path() / "missing.txt"); }), "(nothing thrown)");
        EXPECT_NE(zipError([&] { zip.addFile("unreadable", "/proc/self/mem"); }), "(nothing thrown)");
        zip.addFileFromData("second.txt", "two", 3);
        zip.close();
    }
    EXPECT_TRUE(unzipAccepts(archive));
    // Neither failed entry is in the archive, and the entry added after them is.
    EXPECT_EQ(names(pythonEntries(archive)), (std::vector<std::string>{"first.txt", "second.txt"}));
    Unzip unzip(archive);
    EXPECT_EQ(unzip.getExistingFileStrData("first.txt"), "one");
    EXPECT_EQ(unzip.getExistingFileStrData("second.txt"), "two");

    // An archive of another maker, ending in a comment: the comment goes, the entries stay.
    const fs::path made = tmp.path() / "made.zip";
    // The comment holds the end record's signature. Looking for the end record as the last
    // occurrence of those bytes would therefore land inside the comment.
    ASSERT_EQ(cvtest::run({"/usr/bin/python3", "-c",
                           "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.writestr('theirs.txt', 'x' * 1000)\n"
                           "    z.comment = b'PK\\x05\\x06 looks like an end record'\n",
                           made.string()})
                  .exitCode,
              0);
    zipData(made, {{"ours.txt", "ours"}});
    EXPECT_TRUE(unzipAccepts(made));
    EXPECT_EQ(names(pythonEntries(made)), (std::vector<std::string>{"theirs.txt", "ours.txt"}));
}

TEST(Zip, AnEmptyFolderMakesAnArchiveOfItsEndRecordAlone)
{
    cvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "empty";
    fs::create_directories(dir);
    const fs::path archive = tmp.path() / "empty.zip";
    {
        Zip zip(archive, -1);
        EXPECT_TRUE(zip.addListedFiles(dir, listItem(dir, ListDepth::TopLevel), ""));
        zip.close();
    }
    // The signature plus eighteen zero bytes: no entries, an empty directory at offset 0, and no
    // comment.
    EXPECT_EQ(cvtest::readFile(archive), std::string("PK\x05\x06") + std::string(18, '\0'));
    EXPECT_TRUE(pythonEntries(archive).empty());
}

TEST(Zip, AnEntryCutShortIsLeftOutOfTheArchive)
{
    cvtest::TempDir tmp;
    const fs::path big = tmp.path() / "big.bin";
    cvtest::writeFile(big, randomBytes(3 * 1'048'576, 5));
    // The go-on callback refuses at its first call, so the big file is stopped inside it.
    const auto stopAtOnce = [] { return false; };

    // Stopped inside the big file, then closed by close() or, unasked, by the destructor.
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed);
        const fs::path archive = tmp.path() / (closed ? "closed.zip" : "dropped.zip");
        {
            Zip zip(archive, 0);
            zip.addFileFromData("before.txt", "before", 6);
            // addFile returns false when it was told to stop, and it does not throw.
            EXPECT_FALSE(zip.addFile("big.bin", big, stopAtOnce));
            if (closed) {
                zip.addFileFromData("after.txt", "after", 5);
                zip.close();
            }
        }
        // With closed false, the closing happens when zip leaves its scope.
        EXPECT_TRUE(unzipAccepts(archive));
        const std::vector<std::string> expected =
            closed ? std::vector<std::string>{"before.txt", "after.txt"} : std::vector<std::string>{"before.txt"};
        EXPECT_EQ(names(pythonEntries(archive)), expected);
        // Level 0 stores the random bytes as they are, so keeping any large part of the big file
        // would push the archive past 1 MiB.
        EXPECT_LT(fs::file_size(archive), 1'048'576u); // nothing of the big file is left behind
    }
}

// The end of an archive with this many entries, as Python's zipfile writes it: ZIP64 records from
// 65,535 entries on.
TEST(Zip, ManyEntriesTakeZip64EndRecordsFromTheCountThatNeedsThem)
{
    cvtest::TempDir tmp;
    const fs::path archive = tmp.path() / "many.zip";
    const auto hasZip64End = [&] {
        const std::string bytes = cvtest::readFile(archive);
        // A ZIP64 end locator is 20 bytes and a comment-free end record is 22 bytes. So the
        // locator's signature sits exactly 42 bytes from the end.
        return bytes.size() >= 42 && bytes.compare(bytes.size() - 42, 4, "PK\x06\x07") == 0;
    };
    {
        Zip zip(archive, -1);
        // 65,534 entries is one below the count that needs ZIP64 records.
        for (int i = 0; i < 65'534; ++i) {
            const std::string name = std::to_string(i);
            zip.addFileFromData(name, name.data(), static_cast<std::uint32_t>(name.size()));
        }
        zip.close();
    }
    EXPECT_FALSE(hasZip64End());
    // Added to one at a time: each time the existing directory is read back, in either form.
    for (const std::string name : {"65534", "65535"}) {
        zipData(archive, {{name, name}});
        EXPECT_TRUE(hasZip64End()) << name;
    }
    EXPECT_TRUE(unzipAccepts(archive));
    const std::vector<ReadEntry> read = pythonEntries(archive);
    ASSERT_EQ(read.size(), 65'536u);
    // Checks the first and last of the first batch and both added entries, so order survives both
    // reopenings.
    for (std::size_t i : {0, 65'533, 65'534, 65'535})
        EXPECT_EQ(read[i].name, std::to_string(i));
}

TEST(Zip, NamesAreFlaggedAsUtf8WhenTheyAreAndBoundedByTheirField)
{
    const struct {
        std::string name;
        bool utf8;
        // utf8 is true only for names that are valid UTF-8 and not plain ASCII. Invalid sequences
        // are stored unflagged, so zipfile shows their bytes through code page 437.
        std::string shown; // by zipfile, from UTF-8 or else code page 437
    } cases[] = {
        {"plain.txt", false, "plain.txt"},
        {"R\xc3\xa9sum\xc3\xa9.pdf", true, "R\xc3\xa9sum\xc3\xa9.pdf"},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x84.pdf", true, "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x84.pdf"},
        {"latin1-caf\xe9.txt", false, "latin1-caf\xce\x98.txt"},
        {"overlong-\xc0\xaf", false, "overlong-\xe2\x94\x94\xc2\xbb"},
        {"surrogate-\xed\xa0\x80", false, "surrogate-\xcf\x86\xc3\xa1\xc3\x87"},
        {"cut-\xc3", false, "cut-\xe2\x94\x9c"},
        {std::string(200, 'd') + "/" + std::string(50, 'e') + "/deep.txt", false,
         std::string(200, 'd') + "/" + std::string(50, 'e') + "/deep.txt"},
        {std::string(65'535, 'n'), false, std::string(65'535, 'n')},
    };
    cvtest::TempDir tmp;
    const fs::path archive = tmp.path() / "names.zip";
    {
        Zip zip(archive, -1);
        for (const auto& c : cases)
            zip.addFileFromData(c.name, c.name.data(), static_cast<std::uint32_t>(c.name.size()));
        // Beyond the name's 16-bit field, or cut short by a reader at a zero byte.
        const std::string tooLong(65'536, 'n');
        EXPECT_EQ(zipError([&] { zip.addFileFromData(tooLong, "x", 1); }),
                  "Zip failed to add file \"" + tooLong + "\"");
        // The message, too, ends at the zero byte.
        EXPECT_EQ(zipError([&] { zip.addFileFromData(std::string("zero\0byte", 9), "x", 1); }),
                  "Zip failed to add file \"zero");
        zip.close();
    }
    // Rejected names leave no entry behind, so the read entries line up one for one with the
    // cases.
    const std::vector<ReadEntry> read = pythonEntries(archive);
    ASSERT_EQ(read.size(), std::size(cases));
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, cases[i].shown) << i;
        EXPECT_EQ(read[i].utf8Flagged, cases[i].utf8) << i;
        EXPECT_EQ(read[i].size, cases[i].name.size()) << i;
    }
}

TEST(Zip, AddListedFilesAsksToGoOnAfterEachFile)
{
    cvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "three";
    fs::create_directories(dir);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        cvtest::writeFile(dir / name, name);

    for (int stopAfter : {1, 2, 3, 4}) {
        SCOPED_TRACE(stopAfter);
        const fs::path archive = tmp.path() / ("stop" + std::to_string(stopAfter) + ".zip");
        int calls = 0;
        Zip zip(archive, -1);
        // The callback is asked after each file. addListedFiles returns true only when it is never
        // refused, which with three files happens only for stopAfter 4. For example, with
        // stopAfter 2 the calls return true and then false, so two files are zipped and the result
        // is false.
        EXPECT_EQ(zip.addListedFiles(dir, listItem(dir, ListDepth::TopLevel), "", [&] { return ++calls < stopAfter; }),
                  stopAfter > 3);
        zip.close();
        EXPECT_EQ(calls, std::min(stopAfter, 3));
        // Each file is written before the callback is asked, so the archive holds one entry per
        // call.
        EXPECT_EQ(Unzip(archive).filePathsWithPrefix("").size(), static_cast<std::size_t>(calls));
    }

    // A file replaced after it was listed is not the file that was listed.
    const std::vector<ItemEntry> listed = listItem(dir, ListDepth::TopLevel);
    // The rename puts a new file in b.txt's place after the listing was taken.
    cvtest::writeFile(dir / "b.tmp", "other");
    fs::rename(dir / "b.tmp", dir / "b.txt");
    Zip zip(tmp.path() / "none.zip", -1);
    // Only the first 80 characters are compared, so whatever the message holds after that is not
    // checked.
    EXPECT_EQ(
        zipError([&] { zip.addListedFiles(dir, listed, ""); }).substr(0, 80),
        ("Zip failed to open file " + logQuoted(dir / "b.txt") + " to add as \"b.txt\". Not sending").substr(0, 80));
}

TEST(Unzip, SelectsEntriesByPrefixInArchiveOrder)
{
    cvtest::TempDir tmp;
    const fs::path archive = tmp.path() / "prefix.zip";
    // The names differ in separator, case and shared prefix: "d/", "d\\" and "dd/" all begin with
    // "d".
    zipData(archive, {{"a.txt", "a"}, {"d/b.txt", "b"}, {"d\\c.txt", "c"}, {"dd/e.txt", "e"}, {"D/f.txt", "f"}});
    Unzip unzip(archive);
    const struct {
        std::string prefix;
        std::vector<std::string> selected;
    } cases[] = {
        {std::string(Unzip::ROOT_FILES_PREFIX), {"a.txt"}},
        {"d/", {"d/b.txt"}},
        {"d", {"d/b.txt", "d\\c.txt", "dd/e.txt"}},
        {"D", {"D/f.txt"}},
        {"", {"a.txt", "d/b.txt", "d\\c.txt", "dd/e.txt", "D/f.txt"}},
        {"x", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unzip.filePathsWithPrefix(c.prefix), c.selected) << "prefix " << c.prefix;
}

TEST(Unzip, FindsEntriesByExactNameOnly)
{
    cvtest::TempDir tmp;
    const fs::path archive = tmp.path() / "lookup.zip";
    // Longer than minizip's own name lookup allows: a prefix plus a file name of 255 bytes.
    const std::string longName = "session-folder/" + std::string(255, 'n');
    zipData(archive, {{"a.txt", "alpha"}, {longName, "long"}, {"empty", ""}});
    Unzip unzip(archive);

    // A lookup that fails must leave the buffer's "keep" as it was.
    MemBuffer<0> buffer("keep", 4);
    // A different case, a shorter prefix and the empty name must all miss; only exact names are
    // found.
    for (const char* missing : {"b.txt", "A.TXT", "a.tx", ""}) {
        EXPECT_FALSE(unzip.getFileData(missing, buffer)) << missing;
        EXPECT_EQ(buffer.view(), "keep");
    }
    EXPECT_EQ(zipError([&] { unzip.getExisitingFileData("b.txt"); }),
              "Unzip could not find \"existing\" file \"b.txt\"");
    EXPECT_EQ(zipError([&] { unzip.getExistingFileStrData("b.txt"); }),
              "Unzip could not find \"existing\" file \"b.txt\"");

    EXPECT_TRUE(unzip.getFileData("a.txt", buffer));
    EXPECT_EQ(buffer.view(), "alpha");
    EXPECT_EQ(unzip.getExistingFileStrData(longName), "long");
    // An empty entry yields empty data, not an error.
    EXPECT_TRUE(unzip.getExisitingFileData("empty").empty());
}

TEST(Unzip, ReadsArchivesMadeByInfoZip)
{
    cvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "src";
    fs::create_directories(dir / "sub");
    const std::string text = textBytes(100'000);
    const std::string data = randomBytes(500'000, 3);
    cvtest::writeFile(dir / "top.txt", text);
    cvtest::writeFile(dir / "sub" / "data.bin", data);
    const fs::path archive = tmp.path() / "made.zip";
    cvtest::ChildProcess::Options inDir;
    inDir.workDir = dir;
    // The tool runs inside the source folder, so the names are relative. With -r it also stores a
    // "sub/" folder entry.
    ASSERT_EQ(cvtest::run({"zip", "-q", "-r", archive.string(), "."}, inDir).exitCode, 0);

    Unzip unzip(archive);
    std::vector<std::string> all = unzip.filePathsWithPrefix("");
    // The tool's entry order is not what is under test, so the names are sorted first.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"sub/", "sub/data.bin", "top.txt"}));
    // The root-files prefix leaves out the folder entry and everything under it.
    EXPECT_EQ(unzip.filePathsWithPrefix(std::string(Unzip::ROOT_FILES_PREFIX)), (std::vector<std::string>{"top.txt"}));
    EXPECT_EQ(unzip.getExistingFileStrData("top.txt"), text);
    EXPECT_EQ(unzip.getExistingFileStrData("sub/data.bin"), data);
}

TEST(ZipErrors, BadInputEndsInTheMatchingError)
{
    cvtest::TempDir tmp;
    const fs::path good = tmp.path() / "good.zip";
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Level 0 stores the content verbatim, so find() can locate it in the archive bytes.
    zipData(good, {{"e", content}}, 0); // stored bytes: easy to find and damage
    const std::string goodBytes = cvtest::readFile(good);

    const fs::path notZip = tmp.path() / "not-a-zip.txt";
    cvtest::writeFile(notZip, textBytes(5000));
    const fs::path truncated = tmp.path() / "truncated.zip";
    cvtest::writeFile(truncated, goodBytes.substr(0, goodBytes.size() / 2));
    // The end record without its last fields: the archive opens, but its directory cannot be read.
    const fs::path cutEnd = tmp.path() / "cut-end.zip";
    cvtest::writeFile(cutEnd, goodBytes.substr(0, goodBytes.size() - 10));

    std::string damaged = goodBytes;
    // Flipping one bit of the stored data keeps every size right, so only the CRC check can
    // notice.
    damaged[damaged.find(content) + 5] ^= 1;
    const fs::path crc = tmp.path() / "crc.zip";
    cvtest::writeFile(crc, damaged);

    // Sizes that promise more bytes than the entry holds: in the central directory only, then in
    // the local header too.
    std::string centralOnly = goodBytes;
    // The patched size is 36 + 100 = 136, more than the 36 bytes the entry holds.
    patchField(centralOnly, "PK\x01\x02", 24, content.size() + 100);
    const fs::path inconsistent = tmp.path() / "inconsistent.zip";
    cvtest::writeFile(inconsistent, centralOnly);
    std::string both = centralOnly;
    patchField(both, "PK\x03\x04", 22, content.size() + 100);
    const fs::path shortEntry = tmp.path() / "short.zip";
    cvtest::writeFile(shortEntry, both);

    std::string wrongCount = goodBytes;
    // Only the low byte changes; the high byte stays 0, so the count reads 2 where there is one
    // entry.
    wrongCount[wrongCount.size() - 12] = 2; // the end record's count of all entries
    const fs::path miscounted = tmp.path() / "miscounted.zip";
    cvtest::writeFile(miscounted, wrongCount);
    const fs::path emptyFile = tmp.path() / "empty.zip";
    cvtest::writeFile(emptyFile, "");

    const fs::path missing = tmp.path() / "missing.txt";
    const fs::path newZip = tmp.path() / "new.zip";
    const struct {
        const char* what;
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {"zip in a missing folder", [&] { Zip(tmp.path() / "no" / "x.zip", -1); },
         "Failed to open zip file " + logQuoted(tmp.path() / "no" / "x.zip")},
        {"zip over a file that is no archive", [&] { Zip(notZip, -1); },
         "Failed to open zip file " + logQuoted(notZip)},
        {"zip over an empty file", [&] { Zip(emptyFile, -1); }, "Failed to open zip file " + logQuoted(emptyFile)},
        {"zip over a truncated archive", [&] { Zip(truncated, -1); },
         "Failed to open zip file " + logQuoted(truncated)},
        {"zip over an archive with a damaged end", [&] { Zip(cutEnd, -1); },
         "Failed to open zip file " + logQuoted(cutEnd)},
        {"zip over a directory that miscounts its entries", [&] { Zip(miscounted, -1); },
         "Failed to open zip file " + logQuoted(miscounted)},
        {"unzip of a missing file", [&] { Unzip{missing}; }, "Failed to open unzip file " + logQuoted(missing)},
        {"unzip of a file that is no archive", [&] { Unzip{notZip}; },
         "Failed to open unzip file " + logQuoted(notZip)},
        {"unzip of a truncated archive", [&] { Unzip{truncated}; },
         "Failed to open unzip file " + logQuoted(truncated)},
        {"unzip of an archive with a damaged end", [&] { Unzip(cutEnd).filePathsWithPrefix(""); },
         "Unzip failed to enumerate prefix \"\""},
        {"missing local file", [&] { Zip(newZip, -1).addFile("e", missing); },
         "Zip failed to open file " + logQuoted(missing) + " to add as \"e\""},
        {"a folder as local file", [&] { Zip(newZip, -1).addFile("e", tmp.path()); },
         "Zip failed to open file " + logQuoted(tmp.path()) + " to add as \"e\""},
        {"a local file failing while read", [&] { Zip(newZip, -1).addFile("e", "/proc/self/mem"); },
         "Zip failed to read file \"/proc/self/mem\" to add as \"e\""},
        {"a level above zlib's best", [&] { Zip(newZip, 10).addFileFromData("e", "x", 1); },
         "Zip failed to add file \"e\""},
        {"a level below zlib's default", [&] { Zip(newZip, -2).addFileFromData("e", "x", 1); },
         "Zip failed to add file \"e\""},
        {"CRC mismatch", [&] { Unzip(crc).getExisitingFileData("e"); }, "Unzip failed after reading file \"e\""},
        {"local header disagreeing", [&] { Unzip(inconsistent).getExisitingFileData("e"); },
         "Unzip failed to open file \"e\""},
        {"entry shorter than its size", [&] { Unzip(shortEntry).getExisitingFileData("e"); },
         "Unzip failed to read file \"e\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zipError(c.action), c.message) << c.what;
}

// A full disk, played by a file size limit in a child process: every failure to write surfaces.
TEST(ZipErrorsDeathTest, WriteFailuresAreReportedNotSwallowed)
{
    cvtest::TempDir tmp;
    const std::string big = randomBytes(2 * 1'048'576, 4);
    const fs::path archive = tmp.path() / "full.zip";
    const struct {
        const char* what;
        std::function<void(Zip&)> action;
        std::string message;
    } cases[] = {
        {"entry data", [&](Zip& zip) { zip.addFileFromData("e", big.data(), static_cast<std::uint32_t>(big.size())); },
         "Zip failed to write to file \"e\""},
        {"entry end", [&](Zip& zip) { zip.addFileFromData("e", "small", 5); },
         "Zip failed after writing the file \"e\""},
        {"central directory", [&](Zip& zip) { zip.close(); }, "Zip failed to close zip file " + logQuoted(archive)},
        {"closing after a failed write",
         [&](Zip& zip) {
             // zipError swallows the first failure so the action can go on. Even with the limit
             // lifted afterwards, the later close still fails, as does the add in the next case.
             zipError([&] { zip.addFileFromData("e", big.data(), static_cast<std::uint32_t>(big.size())); });
             freeDiskSpace();
             zip.close();
         },
         "Zip failed to close zip file " + logQuoted(archive)},
        {"adding after a failed write",
         [&](Zip& zip) {
             zipError([&] { zip.addFileFromData("e", big.data(), static_cast<std::uint32_t>(big.size())); });
             freeDiskSpace();
             zip.addFileFromData("f", "small", 5);
         },
         "Zip failed to add file \"f\""},
    };
    for (const auto& c : cases) {
        // Each child creates its archive anew, so any leftover from the case before is removed
        // first.
        fs::remove(archive);
        // EXPECT_EXIT runs the action in a child process, so the lowered file size limit and the
        // ignored signal never reach the test process.
        EXPECT_EXIT(zipWithoutDiskSpace(archive, c.action, c.message), ::testing::ExitedWithCode(0), "")
            << c.what << ": expected " << c.message;
    }
}
