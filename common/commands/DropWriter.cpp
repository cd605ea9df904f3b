/*
 * Checks a drop of files before and while it is received. It looks at the entries' names, count
 * and summed size, and at whether the drop fits in the free disk space and inodes beside other
 * drops in progress. Peers who are not admins also face per-peer limits on space and entries. It
 * checks whether the data is arriving fast enough. uniqueItemName picks a free item name by
 * running a caller's action on one candidate after another under a single process-wide mutex.
 * Refusals throw DropRefused with a message for the sender, and a slow drop throws runtime_error.
 */
#include "common/commands/DropWriter.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>

namespace Ipc {

namespace {

std::mutex& uniqueNameMutex()
{
    // Shared by every call of uniqueItemName, so two drops cannot both test and take the same
    // candidate.
    static std::mutex m;
    return m;
}

} // namespace

bool DropWriter::isPlainName(const std::string& name)
{
    // The three-character string form is needed so that NUL is among the characters searched for;
    // a plain literal would end at the NUL.
    return !name.empty() && name != "." && name != ".." && name.size() <= MAX_NAME_SZ &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void DropWriter::checkEntries(const std::vector<DropEntry>& entries)
{
    if (entries.empty())
        throw DropRefused("Drop refused: it holds no files");
    if (entries.size() > MAX_ENTRIES)
        throw DropRefused("Drop refused: " + std::to_string(entries.size()) + " files, more than " +
                          std::to_string(MAX_ENTRIES));
    std::unordered_set<std::string> names;
    std::uint64_t total = 0;
    for (const DropEntry& e : entries) {
        if (!isPlainName(e.name))
            throw DropRefused("Drop refused: " + ::logQuoted(e.name) + " is not a plain file name");
        // When insert reports false in second, the name was already in the set.
        if (!names.insert(e.name).second)
            throw DropRefused("Drop refused: the name " + ::logQuoted(e.name) + " comes twice");
        // Compared against max minus total rather than added first, so the test itself cannot
        // overflow.
        if (e.size > std::numeric_limits<std::uint64_t>::max() - total)
            throw DropRefused("Drop refused: the sizes add up to more than can be stored");
        total += e.size;
    }
}

DropHold DropWriter::holdOf(const std::vector<DropEntry>& entries)
{
    DropHold hold;
    for (const DropEntry& e : entries)
        hold.bytes += e.size;                                   // checkEntries refuses sums that overflow
    // A single file needs one inode; several also need their folder, so 3 files hold 4.
    hold.inodes = entries.size() == 1 ? 1 : entries.size() + 1; // with several, their folder
    return hold;
}

namespace {

// What is left above a margin; 0 below it.
std::uint64_t above(std::uint64_t free, std::uint64_t margin) { return free > margin ? free - margin : 0; }

// `need` fits beside `held` in `room`.
bool fits(std::uint64_t need, std::uint64_t held, std::uint64_t room) { return need <= room && held <= room - need; }

} // namespace

void DropWriter::checkRoom(const DropHold& need, std::uint64_t entries, const DropRoom& room, bool admin)
{
    // With freeBytes 500 and a margin of 100, 400 bytes are left for drops; below the margin
    // nothing is left.
    const std::uint64_t forDrops = above(room.freeBytes, FREE_SPACE_MARGIN);
    // fits tests need against room first, so room minus need cannot wrap around.
    if (!fits(need.bytes, room.heldForOthers.bytes, forDrops))
        throw DropRefused("Drop refused: " + std::to_string(need.bytes) + " bytes do not fit in the free space of " +
                          std::to_string(room.freeBytes) + " bytes, less " + std::to_string(FREE_SPACE_MARGIN) +
                          " kept for the service" +
                          (room.heldForOthers.bytes == 0 ? std::string()
                                                         : " and " + std::to_string(room.heldForOthers.bytes) +
                                                               " kept for drops being received"));
    if (!admin) {
        // A non-admin peer may hold only this share, and what its own drops in progress already
        // hold counts against it.
        const std::uint64_t share = forDrops / PEER_SPACE_SHARE;
        if (!fits(need.bytes, room.heldByPeer.bytes, share))
            throw DropRefused("Drop refused: " + std::to_string(need.bytes) + " bytes, with the " +
                              std::to_string(room.heldByPeer.bytes) +
                              " bytes your drops being received still hold, "
                              "are more than the " +
                              std::to_string(share) + " bytes one user's drops may hold (1/" +
                              std::to_string(PEER_SPACE_SHARE) + " of the free space above " +
                              std::to_string(FREE_SPACE_MARGIN) + " bytes)");
        if (!fits(entries, room.entriesOfPeer, MAX_PEER_ENTRIES))
            throw DropRefused("Drop refused: " + std::to_string(entries) + " files, with the " +
                              std::to_string(room.entriesOfPeer) + " of your drops being received, are more than " +
                              std::to_string(MAX_PEER_ENTRIES));
    }
    // Inodes are checked only when free inodes are known; otherwise this test is skipped.
    if (room.freeInodes && !fits(need.inodes, room.heldForOthers.inodes, above(*room.freeInodes, FREE_INODES_MARGIN)))
        throw DropRefused("Drop refused: " + std::to_string(need.inodes) + " new files and folders do not fit in the " +
                          std::to_string(*room.freeInodes) + " the file system has free, less " +
                          std::to_string(FREE_INODES_MARGIN) + " kept for the service" +
                          (room.heldForOthers.inodes == 0 ? std::string()
                                                          : " and " + std::to_string(room.heldForOthers.inodes) +
                                                                " kept for drops being received"));
}

void DropWriter::checkPace(std::chrono::steady_clock::duration elapsed) const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // No pace is required during the grace period.
    if (seconds <= PACE_GRACE)
        return;
    const std::uint64_t total = m_totalBytes;
    const auto late = static_cast<std::uint64_t>((seconds - PACE_GRACE).count());
    // The amount due is late times the rate, capped at the drop's total; testing late against
    // total divided by rate first keeps the product from overflowing. With a rate of 1000 and a
    // total of 5000, 3 seconds late gives 3000, while 10 seconds late is more than 5 and gives
    // 5000.
    const std::uint64_t due = late > total / MIN_AVERAGE_RATE ? total : late * MIN_AVERAGE_RATE;
    if (m_writtenInAll < due)
        throw std::runtime_error("it brought " + std::to_string(m_writtenInAll) + " of its " + std::to_string(total) +
                                 " bytes in " + std::to_string(seconds.count()) + " seconds; after its first " +
                                 std::to_string(PACE_GRACE.count()) + " seconds a drop must average " +
                                 std::to_string(MIN_AVERAGE_RATE) + " bytes a second");
}

std::optional<std::string> DropWriter::uniqueItemName(const std::string& stem, const std::string& ext,
                                                      const std::function<Attempt(const std::string&)>& act)
{
    const auto attempt = [&](std::uint64_t i) {
        const std::string candidate = i == 0 ? stem + ext : stem + "_" + std::to_string(i) + ext;
        std::lock_guard lock(uniqueNameMutex());
        return std::pair(candidate, act(candidate));
    };
    // The first ten candidates are stem+ext, then stem_1+ext up to stem_9+ext.
    for (std::uint64_t i = 0; i < 10; ++i) {
        auto [name, result] = attempt(i);
        if (result == Attempt::Done)
            return name;
        if (result == Attempt::Failed)
            return std::nullopt; // not a taken name: another index would fail the same way
    }
    // After that come random indices over the whole uint32 range, up to 999 tries, and any result
    // other than Done or Failed moves on to the next candidate.
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<std::uint32_t> index(1, 4'294'967'295u);
    for (int n = 0; n < 999; ++n) {
        auto [name, result] = attempt(index(gen));
        if (result == Attempt::Done)
            return name;
        if (result == Attempt::Failed)
            return std::nullopt;
    }
    // Reached after 1009 candidates ended neither Done nor Failed.
    Log::line(LogPriority::Error) << "Ipc Failed too many times to create temp file item \"" << stem << ext << "\"";
    return std::nullopt;
}

} // namespace Ipc
