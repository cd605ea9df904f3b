#pragma once

#include "foundation/FileHandle.h"
#include "foundation/NoCopy.h"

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

// Receives one drop into a folder. One entry becomes a file, several become a folder holding
// them; either is made under a temporary "nocv" name no other item has, written through
// descriptors of its own (never through a symbolic link, never over an existing file), and moved
// to its final name without replacing anything. Names come from the network: each must be a single
// plain path component.
class DropWriter : NoCopyAssignMove {
public:
    static constexpr std::size_t MAX_ENTRIES = 10'000;
    // Room left on the file system after the drop. Each drop being received also keeps what it
    // has still to write out of the free space until it ends, so drops side by side never
    // count the same free bytes.
    static constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull * 1024 * 1024;
    // Leaves room for "_4294967295.nocv" within the 255 bytes of a file name.
    static constexpr std::size_t MAX_NAME_SZ = 239;

    // Checks the entries and makes the temporary item; throws DropRefused, with the reason, when
    // they do not fit or the folder cannot take them (missing, read-only).
    DropWriter(const std::filesystem::path& folder, std::vector<DropEntry> entries);
    // Removes the temporary item (only what this writer made) unless it was committed.
    ~DropWriter();

    const std::vector<DropEntry>& entries() const { return m_entries; }
    bool finished() const { return m_current == m_entries.size(); }
    // Bytes the current entry still expects; more than 0 while not finished.
    std::uint64_t remainingInEntry() const { return m_entries[m_current].size - m_written; }
    // The next bytes of the current entry (at most remainingInEntry()); throws on a write failure.
    void append(const void* data, std::size_t size);
    // Moves the finished item to its final name; nothing when no free name could be taken.
    std::optional<std::filesystem::path> commit();
    void discard();

    // Throws DropRefused for an entry list the service must not write; `keptBytes` of the free
    // space are kept for other drops being received.
    static void checkEntries(const std::vector<DropEntry>& entries, std::uint64_t freeBytes,
                             std::uint64_t keptBytes = 0);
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
    // Gives back what this drop kept of the free space; `bytes` of it, or all.
    void releaseKept(std::uint64_t bytes);
    void releaseKept();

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
    bool m_committed = false;
    std::uint64_t m_device = 0;
    std::uint64_t m_kept = 0; // of the free space, for what is still to be written
    int m_lastError = 0;      // of the last attempt to make the temporary item
};

} // namespace Ipc
