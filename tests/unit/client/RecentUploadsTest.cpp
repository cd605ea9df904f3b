// How a recent upload is shown by every client.
#include "CVZuzi/core/RecentUploads.h"

#include <gtest/gtest.h>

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

} // namespace
