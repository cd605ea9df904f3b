// The outcome record beside an item in Outgoing: one of its own for every item, whatever its name.
#include "service/upload/UploadedMark.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace cvtest;
using UploadedMark::Outcome;

// A mark as earlier versions wrote it: the item's name cut to 238 bytes in the mark's name.
void writeOldMark(const fs::path& item, const std::string& named, const char* outcome)
{
    const std::string name = item.filename().string();
    writeFile(item.parent_path() / ("." + name.substr(0, 238) + ".done"),
              std::string(R"({"item": ")") + named + R"(", "outcome": ")" + outcome + R"("})");
}

TEST(UploadedMark, ItemsWhoseLongNamesShareTheirStartKeepAnOutcomeEach)
{
    const TempDir dir;
    const std::string shared(240, 's');
    const fs::path first = dir.path() / (shared + std::string(15, 'a'));
    const fs::path second = dir.path() / (shared + std::string(15, 'b'));
    ASSERT_EQ(first.filename().string().size(), 255u);
    UploadedMark::write(first, Outcome::Uploaded);
    UploadedMark::write(second, Outcome::Rejected);
    EXPECT_EQ(UploadedMark::read(first), Outcome::Uploaded);
    EXPECT_EQ(UploadedMark::read(second), Outcome::Rejected);
    ASSERT_TRUE(UploadedMark::remove(second));
    EXPECT_EQ(UploadedMark::read(first), Outcome::Uploaded) << "removing one item's mark leaves the other's";
    EXPECT_EQ(UploadedMark::read(second), std::nullopt);
}

// Names up to 205 bytes are kept whole in the mark's name (".<name>.done"); longer ones are cut
// and followed by 32 hex digits of their SHA-256: a mark's name has at most 244 bytes, leaving 11
// for the temporary name it is written under.
TEST(UploadedMark, EveryNameGetsAMarkOfItsOwnThatFitsBesideItsTemporaryName)
{
    const TempDir dir;
    std::string umlauts = "xx";
    while (umlauts.size() < 253)
        umlauts += "\xC3\xBC";
    const std::string long206(206, 'n');
    const struct {
        const char* what;
        std::string name;
        std::size_t markBytes;
    } cases[] = {
        {"205 bytes", std::string(205, 'n'), 211},
        {"206 bytes", long206, 244},
        {"255 bytes", std::string(255, 'n'), 244},
        {"two-byte characters, cut between them", umlauts, 243},
        {"no UTF-8 at all", std::string(255, '\x80'), 244},
        {"a name made to look like another's cut mark",
         UploadedMark::pathFor(dir.path() / long206).filename().string().substr(1, 238), 244},
    };
    std::set<fs::path> marks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path item = dir.path() / c.name;
        const fs::path mark = UploadedMark::pathFor(item);
        EXPECT_EQ(mark.filename().string().size(), c.markBytes);
        EXPECT_TRUE(UploadedMark::isMark(mark));
        EXPECT_TRUE(marks.insert(mark).second) << "a mark no other name has";
        ASSERT_NO_THROW(UploadedMark::write(item, Outcome::Rejected));
        EXPECT_EQ(UploadedMark::read(item), Outcome::Rejected);
    }
    for (const auto& c : cases)
        EXPECT_EQ(UploadedMark::read(dir.path() / c.name), Outcome::Rejected) << c.what << ": not overwritten by another";
}

// Marks already on disk, written under the cut name: one counts for the very item it names, and
// goes with it; one naming another item never makes this one count as done.
TEST(UploadedMark, AMarkWrittenUnderTheCutNameCountsOnlyForTheItemItNames)
{
    const TempDir dir;
    const std::string shared(240, 's');
    const std::string firstName = shared + std::string(15, 'a');
    const fs::path first = dir.path() / firstName;
    const fs::path second = dir.path() / (shared + std::string(15, 'b'));

    writeOldMark(first, firstName, "uploaded");
    EXPECT_EQ(UploadedMark::read(first), Outcome::Uploaded);
    EXPECT_EQ(UploadedMark::read(second), std::nullopt) << "the other item shares the mark's name, not its outcome";
    EXPECT_TRUE(UploadedMark::remove(second));
    EXPECT_EQ(UploadedMark::read(first), Outcome::Uploaded) << "another item's removal leaves it";
    EXPECT_TRUE(UploadedMark::remove(first));
    EXPECT_EQ(UploadedMark::read(first), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
