#pragma once

#include "foundation/FileHandle.h"
#include "foundation/NoCopy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ipc {

// A drop the service will not take; nothing of it was written.
class DropRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DropEntry {
    std::string name;
    std::uint64_t size = 0;
};

// Who a drop is received for, as its budgets count it.
struct DropPeer {
    std::string who;    // a plain peer's drops in flight share its caps
    bool admin = false; // an administrator is never refused for plain peers' drops in flight
};

// What drops being received still hold of a file system: bytes still to be written, files and
// folders still to be made.
struct DropHold {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
};

// What a file system has for a new drop, as DropWriter::checkRoom weighs it.
struct DropRoom {
    std::uint64_t freeBytes = 0;
    std::optional<std::uint64_t> freeInodes; // nothing where the file system has no count of them
    DropHold heldForOthers;                  // by the drops in flight that count against this one
    DropHold heldByPeer;                     // by the plain peer's own drops in flight
    std::uint64_t entriesOfPeer = 0;
};

// Receives one drop into a folder. One entry becomes a file, several become a folder holding
// them; either is made under a temporary "nocv" name no other item has, written through
// descriptors of its own (never through a symbolic link, never over an existing file), and moved
// to its final name without replacing anything. Names come from the network: each must be a single
// plain path component.
class DropWriter : NoCopyAssignMove {
public:
    static constexpr std::size_t MAX_ENTRIES = 10'000;
    // The entries a plain peer's drops in flight may hold together.
    static constexpr std::size_t MAX_PEER_ENTRIES = 20'000;
    // Room left on the file system after the drop. Each drop being received also keeps what it
    // has still to write out of the free space until it ends, so drops side by side never
    // count the same free bytes. A plain peer's drops count every drop in flight; an
    // administrator's count only administrators' drops, so no plain peer can keep one out.
    static constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull * 1024 * 1024;
    // A plain peer's drops in flight hold at most this share (1/N) of the free space above the margin.
    static constexpr std::uint64_t PEER_SPACE_SHARE = 4;
    // Free files and folders left on the file system after the drop, for everyone's drops: the
    // service's own later steps (session folders, the rejected folder, the outcome record) need them.
    static constexpr std::uint64_t FREE_INODES_MARGIN = 4'096;
    // A drop must keep up this average rate over its life once its grace period is over: a
    // peer sending a byte now and then holds its reservation only so long.
    static constexpr std::uint64_t MIN_AVERAGE_RATE = 16 * 1024; // bytes per second
    static constexpr std::chrono::seconds PACE_GRACE{10};
    // Leaves room for "_4294967295.nocv" within the 255 bytes of a file name.
    static constexpr std::size_t MAX_NAME_SZ = 239;

    // Checks the entries and makes the temporary item; throws DropRefused, with the reason, when
    // they do not fit or the folder cannot take them (missing, read-only).
    DropWriter(const std::filesystem::path& folder, std::vector<DropEntry> entries, DropPeer peer);
    // Removes the temporary item (only what this writer made) unless it was committed.
    ~DropWriter();

    const std::vector<DropEntry>& entries() const { return m_entries; }
    bool finished() const { return m_current == m_entries.size(); }
    // Bytes the current entry still expects; more than 0 while not finished.
    std::uint64_t remainingInEntry() const { return m_entries[m_current].size - m_written; }
    // The next bytes of the current entry (at most remainingInEntry()); throws on a write failure.
    void append(const void* data, std::size_t size);
    // Throws, with the reason, when the drop, `elapsed` since it began, has fallen below the
    // least average rate.
    void checkPace(std::chrono::steady_clock::duration elapsed) const;
    // Moves the finished item to its final name; nothing when no free name could be taken.
    std::optional<std::filesystem::path> commit();
    void discard();

    // Throws DropRefused for an entry list the service must not write.
    static void checkEntries(const std::vector<DropEntry>& entries);
    // What the drop will hold of its file system until it ends: its bytes, and its files and folder.
    static DropHold holdOf(const std::vector<DropEntry>& entries);
    // Throws DropRefused when a drop holding `need` does not fit in the room.
    static void checkRoom(const DropHold& need, std::uint64_t entries, const DropRoom& room, bool admin);
    static bool isPlainName(const std::string& name);

    enum class Attempt { Done, Taken, Failed };
    // Tries stem+ext, stem_1+ext, ... stem_9+ext, then random indexes; each attempt runs under one
    // process-wide mutex. Returns the name taken, or nothing.
    static std::optional<std::string> uniqueItemName(const std::string& stem, const std::string& ext,
                                                     const std::function<Attempt(const std::string&)>& act);

private:
    void makeTempItem();
    void startEntry();
    void closeFile();
    // Takes the drop's hold of its file system, or throws DropRefused when it does not fit.
    void reserve(std::uint64_t freeBytes, std::optional<std::uint64_t> freeInodes);
    // Gives back what this drop holds of its file system; `part` of it, or all.
    void releaseKept(DropHold part);
    void releaseKept();
    void madeInode() { releaseKept({0, 1}); }

    std::vector<DropEntry> m_entries;
    std::filesystem::path m_folder;
    std::filesystem::path m_tempPath;
    std::string m_tempName;
    FileHandle m_dir;                // the destination folder
    FileHandle m_itemDir;            // the temporary folder of a drop with several entries
    FileHandle m_entryFile;          // the entry being written
    std::vector<std::string> m_made; // entries made inside the temporary folder
    std::size_t m_current = 0;
    std::uint64_t m_written = 0;
    std::uint64_t m_writtenInAll = 0;
    std::uint64_t m_totalBytes = 0;
    bool m_committed = false;
    std::uint64_t m_device = 0;
    DropPeer m_peer;
    DropHold m_kept;         // of the file system, for what is still to be written and made
    bool m_reserved = false; // the drop counts among its peer's drops in flight
    int m_lastError = 0;     // of the last attempt to make the temporary item
};

} // namespace Ipc
