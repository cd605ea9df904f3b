// How a recent upload is shown by every client.
#include "CVZuzi/core/RecentUploads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

TEST(RecentUploadsList, DocumentNamesAreJoinedAndCutAtNinetyNineBytes)
{
    const std::string a99(99, 'a'), a100(100, 'a');
    // Two-byte letters: byte 96 falls inside one, so the cut ends one byte early.
    std::string umlauts;
    for (int i = 0; i < 50; ++i)
        umlauts += "\xC3\xA4";
    const std::vector<std::string> longNames(5, std::string(40, 'n'));
    const std::string joined = std::string(40, 'n') + " + " + std::string(40, 'n') + " + " + std::string(40, 'n');

    const struct {
        std::vector<std::string> names;
        std::string cell;
    } cases[] = {
        {{"a.pdf", "b.pdf", "c.pdf"}, "a.pdf + b.pdf + c.pdf"},
        {{a99}, a99},
        {{a100}, std::string(96, 'a') + "..."},
        {longNames, joined.substr(0, 96) + " + ... "},
        {{umlauts}, umlauts.substr(0, 96) + "..."},
        {{"x" + umlauts}, "x" + umlauts.substr(0, 94) + "..."},
        {{std::string(40, 'n'), std::string(40, 'n') + umlauts},
         joined.substr(0, 83) + umlauts.substr(0, 12) + " + ... "},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RecentUploads::documentsCell(c.names), c.cell) << c.names.size() << " names";
    EXPECT_EQ(RecentUploads::documentsCell(longNames).size(), 103u);
}

TEST(RecentUploadsList, TimesAreLocalZeroIsEmptyAndNoDateIsTheNumber)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max(),
                           MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(RecentUploads::uploadedCell(0), "");
    EXPECT_EQ(RecentUploads::uploadedCell(1'700'000'000), "Tue 14 Nov 2023 23:13:20");
    EXPECT_EQ(RecentUploads::uploadedCell(-1), "Thu 01 Jan 1970 00:59:59");
    // A server's time no calendar of this machine holds is shown as it came, never a crash.
    EXPECT_EQ(RecentUploads::uploadedCell(MAX), "9223372036854775807");
    EXPECT_EQ(RecentUploads::uploadedCell(MIN), "-9223372036854775808");
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace
