#pragma once
// The files of an item the service took from a shared drop folder. Whoever dropped it may still
// hold a descriptor or a working directory inside it, so nothing here trusts a path below the
// item's root: folders are walked and files opened from their parent's descriptor, never
// through a link, never blocking on a pipe, and a file is read only through the one descriptor
// that was checked.

#include "foundation/FileHandle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// What an entry is, seen without following it.
enum class EntryType { File, Folder, Link, Special /* pipe, socket, device */ };

// One entry of an item as it was listed: which file it was, not only its name.
struct ItemEntry {
    std::filesystem::path relative; // from the item's root; empty for the root itself
    EntryType type = EntryType::Special;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::int64_t modifiedNs = 0; // last modification, nanoseconds since 1970

    // A file that has a name elsewhere too (a hard link): its owner may be anybody, so the
    // service neither takes nor sends it.
    bool sendable() const { return type == EntryType::File && links == 1; }
};

// A file that cannot be had as it was listed: gone, replaced, not a file of its own.
class ItemFileExc : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How deep a folder is listed: the entries directly inside it, or everything below it.
enum class ListDepth { TopLevel, WholeTree };

// Lists the item at `root` (a folder, or a single file: then only itself) without following
// any link, folders before their entries, entries in name order. Throws
// std::filesystem::filesystem_error when a folder cannot be read.
std::vector<ItemEntry> listItem(const std::filesystem::path& root, ListDepth depth);

// Makes the item at `root` the service's: every folder and every file of its own becomes
// root's and writable by its owner only (a folder before what it holds, so nobody can change
// a folder once it is listed). Links, pipes, sockets, devices and files with another name
// elsewhere are left as they are. Returns those left, for the caller to log. Throws
// std::filesystem::filesystem_error when the item cannot be taken.
std::vector<ItemEntry> takeItem(const std::filesystem::path& root);

// Copies the item at `from` to the new `to` as it is: folders and files of their own only,
// links never followed, pipes, sockets and devices never opened; whatever is left out is
// passed to `leftOut`. `goOn` is asked after every megabyte; false stops the copy, which then
// throws. Throws std::filesystem::filesystem_error; a half-made copy is the caller's to remove.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::function<void(const std::filesystem::path& entry)>& leftOut,
              const std::function<bool()>& goOn);

// Renames the item at `from` to `to` (both in folders of the service's own) in one call, which
// never follows the item itself. Throws std::filesystem::filesystem_error, with
// std::errc::cross_device_link when the two are on different file systems.
void renameItem(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves the item at `from` to the new `to` on another file system. The copy (made as copyItem
// makes it, from the descriptors the original is held by) lands under a hidden name of the
// move's own in `to`'s folder and takes `to` only once whole; then the original is removed
// through the same descriptors, and only while its name still names what was copied: a folder
// swapped for a link or another folder meanwhile is never followed, emptied or removed. Throws
// std::filesystem::filesystem_error with the original whole and no copy left.
void moveItemAcross(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::function<void(const std::filesystem::path& entry)>& leftOut,
                    const std::function<bool()>& goOn);
// What a move cut short by a crash leaves in either folder: a copy not yet whole, or an original
// not yet removed; never an item.
bool isUnfinishedMove(const std::filesystem::path& path);
// For a start, before the folders are listed: finishes the moves from `from` into `to` that a
// crash cut short. A copy whose original was put aside is whole and takes the original's name
// (the original goes); any other copy goes, its original being where it was.
void finishMovesCutShort(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for a folder that items are moved into from several: every one of them is called at
// once, since a copy whose original is aside in none of them is taken for one cut short.
void finishMovesCutShort(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& to);
// Then, once every folder moved into from `from` is finished: removes the originals of `from`
// whose copies took their names.
void removeMovedOriginals(const std::filesystem::path& from);
// Makes a file the service wrote, and its name in its folder, reach the disk before what follows
// removes the only other copy of its content; std::filesystem::filesystem_error when it cannot.
void flushToDisk(const std::filesystem::path& file);

// A file of an item, open for reading.
class ItemFile {
public:
    // Opens `listed` below `root` through the folders' descriptors: it must still be that very
    // file (same device and inode), regular, with no other name. Throws ItemFileExc.
    static ItemFile open(const std::filesystem::path& root, const ItemEntry& listed);
    // Opens a single file with the same checks but for the identity.
    static ItemFile open(const std::filesystem::path& file);

    ItemFile(ItemFile&& other) noexcept = default;
    ItemFile& operator=(ItemFile&& other) noexcept = default;
    ItemFile(const ItemFile&) = delete;
    ItemFile& operator=(const ItemFile&) = delete;
    ~ItemFile() = default;

    const std::filesystem::path& path() const { return m_path; }
    std::uint64_t size() const { return m_size; }
    std::int64_t modifiedNs() const { return m_modifiedNs; } // last modification, nanoseconds since 1970
    // Reads up to `length` bytes from `offset`; fewer only at the end of the file. Throws
    // ItemFileExc on a read error.
    std::size_t readAt(std::uint64_t offset, char* bytes, std::size_t length) const;

private:
    ItemFile(FileHandle file, std::filesystem::path path, std::uint64_t size, std::int64_t modifiedNs);

    FileHandle m_file;
    std::filesystem::path m_path;
    std::uint64_t m_size = 0;
    std::int64_t m_modifiedNs = 0;
};
