// What a drop may hold of Incoming's file system, and the pace it must keep.
#include "common/commands/DropWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Ipc::DropHold;
using Ipc::DropRoom;

constexpr std::uint64_t MARGIN = 64ull * 1024 * 1024;
constexpr std::uint64_t INODES_MARGIN = 4'096;

// 400 bytes above the margin, so a plain user's drops hold 100 at most; 50 files above the margin.
DropRoom room(DropHold forOthers = {}, DropHold byPeer = {}, std::uint64_t entriesOfPeer = 0)
{
    return {MARGIN + 400, INODES_MARGIN + 50, forOthers, byPeer, entriesOfPeer};
}

std::string refusal(const DropHold& need, std::uint64_t entries, const DropRoom& r, bool admin)
{
    try {
        Ipc::DropWriter::checkRoom(need, entries, r, admin);
        return {};
    } catch (const Ipc::DropRefused& e) {
        return e.what();
    }
}

TEST(DropBudget, EachLimitTakesItsLastUnitAndRefusesTheNext)
{
    const std::string share = "are more than the 100 bytes one user's drops may hold (1/4 of the free space above "
                              "67108864 bytes)";
    const std::string space = "do not fit in the free space of 67109264 bytes, less 67108864 kept for the service";
    const std::string files = "are more than 20000";
    const std::string inodes = "the file system has free, less 4096 kept for the service";
    const struct {
        const char* what;
        DropHold need;
        std::uint64_t entries;
        DropRoom room;
        bool admin;
        std::string refused; // a part of the reason; empty when taken
    } cases[] = {
        {"a user's quarter", {100, 1}, 1, room(), false, ""},
        {"a user's quarter and a byte", {101, 1}, 1, room(), false, share},
        {"with the user's own drops in flight", {40, 1}, 1, room({60, 1}, {60, 1}), false, ""},
        {"with the user's own drops in flight, a byte more", {41, 1}, 1, room({60, 1}, {60, 1}), false, share},
        {"beside other users' drops", {100, 1}, 1, room({300, 3}), false, ""},
        {"beside other users' drops, a byte more", {100, 1}, 1, room({301, 3}), false, space},
        {"an administrator, all above the margin", {400, 1}, 1, room(), true, ""},
        {"an administrator, a byte more", {401, 1}, 1, room(), true, space},
        {"an administrator beside administrators' drops", {1, 1}, 1, room({400, 1}), true, space},
        {"a user's files in flight, all in one drop", {2, 21}, 20'000, room(), false, ""},
        {"a user's files in flight, one more in one drop", {2, 21}, 20'001, room(), false, files},
        {"a user's files in flight, all", {2, 1}, 1, room({}, {}, 19'999), false, ""},
        {"a user's files in flight, one more", {2, 3}, 2, room({}, {}, 19'999), false, files},
        {"an administrator's files are not counted per peer", {2, 3}, 2, room({}, {}, 19'999), true, ""},
        {"files down to the margin", {0, 50}, 49, room(), false, ""},
        {"files into the margin", {0, 51}, 50, room(), true, inodes},
        {"files beside drops in flight", {0, 40}, 39, room({0, 10}), false, ""},
        {"files beside drops in flight, one more", {0, 41}, 40, room({0, 10}), false, inodes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = refusal(c.need, c.entries, c.room, c.admin);
        if (c.refused.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    }
    // A file system that keeps no count of its files (btrfs) has no margin of them.
    DropRoom uncounted = room();
    uncounted.freeInodes.reset();
    EXPECT_EQ(refusal({0, 10'001}, 10'000, uncounted, false), "");
}

TEST(DropBudget, ADropKeepsItsAverageRateAfterItsGracePeriod)
{
    using std::chrono::seconds;
    const cvtest::TempDir dir;
    // 16 KiB a second after the first 10 seconds, up to the whole drop.
    Ipc::DropWriter big(dir.path(), {{"big.pdf", 100'000}}, {"user 1000", false});
    const std::string chunk(16'384, 'x');
    big.append(chunk.data(), chunk.size());
    EXPECT_NO_THROW(big.checkPace(seconds(10)));
    EXPECT_NO_THROW(big.checkPace(seconds(11)));
    try {
        big.checkPace(seconds(12));
        ADD_FAILURE() << "16384 bytes in 12 seconds kept the pace";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "it brought 16384 of its 100000 bytes in 12 seconds; after its first 10 seconds a drop "
                               "must average 16384 bytes a second");
    }
    Ipc::DropWriter small(dir.path(), {{"small.pdf", 100}}, {"user 1000", false});
    small.append(chunk.data(), 99);
    EXPECT_NO_THROW(small.checkPace(seconds(10)));
    EXPECT_THROW(small.checkPace(seconds(11)), std::runtime_error) << "all of it is due a second after the grace";
}

} // namespace
