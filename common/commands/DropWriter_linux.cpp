/*
 * Receives a drop on Linux. The constructor checks the entries and opens the destination folder.
 * It records the drop's hold of that file system in one process-wide ledger, keyed by device
 * number and guarded by one mutex, so drops side by side never count the same free space. It then
 * clears items that crashed processes left in that folder and makes the temporary item. append
 * writes content and gives back reserved bytes as they land, moving from entry to entry. commit
 * renames the item without replacing anything, while discard and the destructor remove only what
 * this writer made and release whatever is still held.
 */
#include "common/commands/DropWriter.h"

#include "common/settings/Settings.h"
#include "foundation/ScopedFd_posix.h"
#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Ipc {

namespace {

// With O_CREAT, O_EXCL makes the open fail with EEXIST when the name exists, which attemptFrom
// turns into Taken so the next candidate is tried. O_NOFOLLOW refuses a symbolic link as the last
// component.
constexpr int NEW_FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t FILE_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
const std::string TMP_STEM = "tmp";

// Reads errno only when the call failed, so it must run right after that call, before anything
// else can change errno.
DropWriter::Attempt attemptFrom(int rc)
{
    if (rc >= 0)
        return DropWriter::Attempt::Done;
    return errno == EEXIST ? DropWriter::Attempt::Taken : DropWriter::Attempt::Failed;
}

// Readable text of an errno value, from the generic category.
std::string systemText(int err) { return std::generic_category().message(err); }

// What the drops being received into each file system hold of it: in all, administrators'
// drops, and each plain peer's, with the entries of its drops.
struct PeerHold {
    DropHold held;
    // Sum of the entries of this plain peer's drops in flight, given to checkRoom as
    // entriesOfPeer.
    std::uint64_t entries = 0;
};

struct DeviceHolds {
    DropHold all;
    DropHold admins;
    std::map<std::string, PeerHold> byPeer;
    // admins is not looked at: every administrator hold is also added to all. A peer record stays
    // while its entry count is above zero, even after its bytes and inodes reach zero.
    bool empty() const { return all.bytes == 0 && all.inodes == 0 && byPeer.empty(); }
};

struct KeptSpace {
    std::mutex mutex;
    std::map<std::uint64_t, DeviceHolds> byDevice;
};

// Made on first use; the initialization of a function-local static is thread-safe.
KeptSpace& keptSpace()
{
    static KeptSpace kept;
    return kept;
}

void add(DropHold& to, const DropHold& hold)
{
    to.bytes += hold.bytes;
    to.inodes += hold.inodes;
}

void take(DropHold& from, const DropHold& hold)
{
    // Clamped at zero, so taking more than is recorded never wraps the unsigned counters.
    from.bytes -= std::min(from.bytes, hold.bytes);
    from.inodes -= std::min(from.inodes, hold.inodes);
}

// A temporary item carries this process's mark, so that the next process knows the ones a crash
// left behind from those of a user (only root may set a trusted attribute; without it nothing is marked).
constexpr const char* DROP_MARK = "trusted.cvzuzi.drop";

const std::string& processMark()
{
    // Made once per process from two random values and the process id, and compared in
    // leftByAnotherProcess.
    static const std::string mark = [] {
        std::random_device random;
        return std::to_string(random()) + "-" + std::to_string(random()) + "-" + std::to_string(::getpid());
    }();
    return mark;
}

// The result is ignored: where the attribute cannot be set, the item stays unmarked and a later
// process never takes it for one left behind.
void markAsDrop(int fd) { ::fsetxattr(fd, DROP_MARK, processMark().data(), processMark().size(), 0); }

// Whether the opened entry is a temporary item another process made and left behind.
bool leftByAnotherProcess(int fd)
{
    char mark[128];
    // A missing mark, or one longer than the buffer, makes fgetxattr return -1, so the item counts
    // as not left behind. An item with this process's own mark is kept as well.
    const ssize_t size = ::fgetxattr(fd, DROP_MARK, mark, sizeof mark);
    return size > 0 && std::string_view(mark, static_cast<std::size_t>(size)) != processMark();
}

void removeDropCutShort(int folder, const std::string& name)
{
    // O_RDONLY opens files and folders alike. O_NOFOLLOW fails on a symbolic link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO.
    const ScopedFd item(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!item || ::fstat(item.get(), &st) != 0 || !leftByAnotherProcess(item.get()))
        return;
    Log::line(LogPriority::Notice) << "Removing the drop cut short " << logQuoted(name);
    DiskSteps::step("remove a drop cut short");
    // Removed by name after the check: whoever could swap another entry in meanwhile (rename or
    // exchange) may remove that entry from this folder as well, since a sticky folder lets only
    // an entry's owner move it; and what lies inside a folder goes through the descriptor checked.
    if (S_ISREG(st.st_mode)) {
        ::unlinkat(folder, name.c_str(), 0);
        return;
    }
    // Anything that is neither a regular file nor a folder is left.
    if (!S_ISDIR(st.st_mode))
        return;
    // Only its files: a folder that holds anything else stays.
    if (DIR* files = ::fdopendir(::dup(item.get()))) {
        while (const dirent* e = ::readdir(files))
            if (e->d_type == DT_REG)
                ::unlinkat(item.get(), e->d_name, 0);
        ::closedir(files);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Removes the temporary items of drops a crash cut short, once a process for each folder, before
// its first drop there.
void removeDropsCutShort(int folder)
{
    static std::mutex mutex;
    // Device and inode of each folder already handled, so a folder reached by another path is
    // scanned only once. The lock also covers the scan, so a second caller waits until the first
    // is done.
    static std::set<std::pair<dev_t, ino_t>> cleared;
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return;
    std::lock_guard lock(mutex);
    if (!cleared.insert({st.st_dev, st.st_ino}).second)
        return;
    // The same suffix that makeTempItem gives every temporary name.
    const std::string nocv = std::string(1, Settings::DOT) + Settings::RESERVED_IGNORED_EXT;
    // Names are gathered first and removed after closedir, so the folder is not changed while it
    // is being listed.
    std::vector<std::string> names;
    if (DIR* entries = ::fdopendir(::dup(folder))) {
        while (const dirent* e = ::readdir(entries))
            if (std::string_view(e->d_name).ends_with(nocv))
                names.emplace_back(e->d_name);
        ::closedir(entries);
    }
    // Each name is checked on its own; an item without another process's mark is kept.
    for (const std::string& name : names)
        removeDropCutShort(folder, name);
}

} // namespace

// A constructor that throws gets no destructor call, so the catch below is the only cleanup.
// discard releases the reservation and removes whatever temporary item was made so far, then the
// exception is rethrown.
DropWriter::DropWriter(const std::filesystem::path& folder, std::vector<DropEntry> entries, DropPeer peer)
    : m_entries(std::move(entries)), m_folder(folder), m_peer(std::move(peer))
{
    try {
        checkEntries(m_entries);
        m_totalBytes = holdOf(m_entries).bytes;
        // Kept open: every item is made and renamed relative to this descriptor with the *at
        // calls, so the folder's path is not resolved again.
        m_dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_dir)
            throw DropRefused("Drop refused: the folder for dropped items cannot be opened: " + systemText(errno));
        struct stat st {};
        struct statvfs vfs {};
        if (::fstat(descriptorOf(m_dir), &st) != 0 || ::fstatvfs(descriptorOf(m_dir), &vfs) != 0)
            throw DropRefused("Drop refused: the folder for dropped items cannot be looked at: " + systemText(errno));
        if ((vfs.f_flag & ST_RDONLY) != 0)
            throw DropRefused("Drop refused: the folder for dropped items is on a read-only file system");
        m_device = st.st_dev;
        // A file system that keeps no count of its files (btrfs) says it has none.
        reserve(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                vfs.f_files == 0 ? std::nullopt : std::optional<std::uint64_t>(vfs.f_favail));
        // Runs only once the drop has been accepted, so a refused drop never scans the folder.
        removeDropsCutShort(descriptorOf(m_dir));
        makeTempItem();
        // In a folder drop this opens the first entry's file; leading entries of size 0 are made
        // and passed over.
        startEntry();
    } catch (...) {
        discard();
        throw;
    }
}

// Checks and records under one lock, so two drops on the same device cannot both pass against the
// same free space. An administrator is weighed against administrators' holds only; a plain peer is
// weighed against every drop in flight plus its own holds and entries.
void DropWriter::reserve(std::uint64_t freeBytes, std::optional<std::uint64_t> freeInodes)
{
    const DropHold need = holdOf(m_entries);
    KeptSpace& kept = keptSpace();
    std::lock_guard lock(kept.mutex);
    DeviceHolds& device = kept.byDevice[m_device];
    DropRoom room{freeBytes, freeInodes, m_peer.admin ? device.admins : device.all, {}, 0};
    if (!m_peer.admin)
        if (const auto own = device.byPeer.find(m_peer.who); own != device.byPeer.end()) {
            room.heldByPeer = own->second.held;
            room.entriesOfPeer = own->second.entries;
        }
    try {
        checkRoom(need, m_entries.size(), room, m_peer.admin);
    } catch (...) {
        // operator[] above may have just made this device's record; it is dropped again when
        // nothing holds it, so a refusal leaves no empty record.
        if (device.empty())
            kept.byDevice.erase(m_device);
        throw;
    }
    add(device.all, need);
    if (m_peer.admin) {
        add(device.admins, need);
    } else {
        PeerHold& own = device.byPeer[m_peer.who];
        add(own.held, need);
        own.entries += m_entries.size();
    }
    // What releaseKept gives back, piece by piece, as bytes are written and items are made.
    m_kept = need;
    m_reserved = true;
}

void DropWriter::releaseKept(DropHold part)
{
    // Clamped to what this writer still keeps, so the ledger never loses more than this drop put
    // in.
    part.bytes = std::min(part.bytes, m_kept.bytes);
    part.inodes = std::min(part.inodes, m_kept.inodes);
    // Nothing is done when the drop holds nothing: refused, already released, or the part is
    // empty.
    if (!m_reserved || (part.bytes == 0 && part.inodes == 0))
        return;
    KeptSpace& kept = keptSpace();
    std::lock_guard lock(kept.mutex);
    take(m_kept, part);
    const auto device = kept.byDevice.find(m_device);
    if (device == kept.byDevice.end())
        return;
    take(device->second.all, part);
    if (m_peer.admin)
        take(device->second.admins, part);
    else if (const auto own = device->second.byPeer.find(m_peer.who); own != device->second.byPeer.end())
        take(own->second.held, part);
}

// Gives back everything still kept, then takes this drop's entries off its peer's count. It erases
// the peer record at zero and the device record once empty. Clearing m_reserved makes a second
// call do nothing.
void DropWriter::releaseKept()
{
    if (!m_reserved)
        return;
    // Called before the lock below is taken: it takes the same mutex itself, and that mutex is not
    // recursive.
    releaseKept(m_kept);
    KeptSpace& kept = keptSpace();
    std::lock_guard lock(kept.mutex);
    m_reserved = false;
    const auto device = kept.byDevice.find(m_device);
    if (device == kept.byDevice.end())
        return;
    if (!m_peer.admin)
        if (const auto own = device->second.byPeer.find(m_peer.who); own != device->second.byPeer.end()) {
            own->second.entries -= std::min<std::uint64_t>(own->second.entries, m_entries.size());
            if (own->second.entries == 0)
                device->second.byPeer.erase(own);
        }
    if (device->second.empty())
        kept.byDevice.erase(device);
}

DropWriter::~DropWriter() { discard(); }

// A single entry becomes a file named from its own stem and extension plus the temporary suffix.
// For "report.pdf" the first try is "report.pdf" followed by that suffix. Several entries become a
// folder with the "tmp" stem. Each lambda keeps the errno of its last attempt for the refusal
// text. Each item made gives back one reserved inode.
void DropWriter::makeTempItem()
{
    const std::string nocv = std::string(1, Settings::DOT) + Settings::RESERVED_IGNORED_EXT;
    std::optional<std::string> name;
    DiskSteps::step("make the drop's temporary item");
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        name = uniqueItemName(p.stem().string(), p.extension().string() + nocv, [this](const std::string& cand) {
            const int fd = ::openat(descriptorOf(m_dir), cand.c_str(), NEW_FILE_FLAGS, FILE_MODE);
            m_lastError = fd >= 0 ? 0 : errno;
            if (fd >= 0) {
                // The single entry's file stays open and is written directly; m_itemDir stays
                // empty, which tells the other methods which kind of drop this is.
                m_entryFile.reset(fd);
                markAsDrop(fd);
                madeInode();
            }
            return attemptFrom(fd);
        });
        if (!name)
            throw DropRefused("Drop refused: no file can be made in the folder for dropped items" +
                              (m_lastError != 0 ? ": " + systemText(m_lastError) : std::string()));
    } else {
        name = uniqueItemName(TMP_STEM, nocv, [this](const std::string& cand) {
            const int rc = ::mkdirat(descriptorOf(m_dir), cand.c_str(), FOLDER_MODE);
            m_lastError = rc == 0 ? 0 : errno;
            if (rc == 0)
                madeInode();
            return attemptFrom(rc);
        });
        if (!name)
            throw DropRefused("Drop refused: no folder can be made in the folder for dropped items" +
                              (m_lastError != 0 ? ": " + systemText(m_lastError) : std::string()));
        m_tempName = *name; // known before the folder is opened, so a failure below removes it
        // O_NOFOLLOW refuses a symbolic link put in place of the new folder after mkdirat.
        m_itemDir.reset(::openat(descriptorOf(m_dir), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_itemDir)
            throw std::runtime_error("Ipc Failed to open " + logQuoted(m_folder / *name));
        markAsDrop(descriptorOf(m_itemDir));
    }
    m_tempName = *name;
    m_tempPath = m_folder / *name;
}

// Opens the current entry's file inside the temporary folder when none is open, then moves past
// each entry already full. An entry of size 0 is made and closed at once. With sizes {0, 5}, entry
// 0 is made and skipped, then entry 1 is made and the loop returns to wait for 5 bytes. finished()
// holds once m_current reaches the entry count.
void DropWriter::startEntry()
{
    while (m_current < m_entries.size()) {
        const DropEntry& e = m_entries[m_current];
        if (!m_entryFile && m_itemDir) {
            DiskSteps::step("make a file of the drop");
            m_entryFile.reset(::openat(descriptorOf(m_itemDir), e.name.c_str(), NEW_FILE_FLAGS, FILE_MODE));
            if (!m_entryFile)
                throw std::runtime_error("Ipc Failed to open " + logQuoted(m_tempPath / e.name));
            madeInode();
            // The names discard unlinks inside the temporary folder.
            m_made.push_back(e.name);
        }
        if (m_written < e.size)
            return;
        closeFile();
        ++m_current;
        m_written = 0;
    }
}

void DropWriter::closeFile() { m_entryFile.reset(); }

// Writes the whole buffer, retrying after EINTR and after short writes; a write returning 0 is
// reported as ENOSPC. m_written counts size as given, so the caller keeps size within
// remainingInEntry().
void DropWriter::append(const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(descriptorOf(m_entryFile), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            const std::filesystem::path target = m_itemDir ? m_tempPath / m_entries[m_current].name : m_tempPath;
            throw std::runtime_error("Failed to write to " + logQuoted(target) + ": " + systemText(err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    m_written += size;
    m_writtenInAll += size;
    releaseKept({size, 0}); // written: out of the free space the file system reports
    // Moves on to the next entry once this one is full.
    startEntry();
}

// Returns nothing when the drop is not finished, is already committed, or has no temporary item.
// The final name drops the temporary suffix.
std::optional<std::filesystem::path> DropWriter::commit()
{
    if (!finished() || m_committed || m_tempName.empty())
        return std::nullopt;
    // Descriptors are closed before the rename; nothing more is written after it.
    closeFile();
    m_itemDir.reset();
    std::string stem = TMP_STEM, ext;
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        stem = p.stem().string();
        ext = p.extension().string();
    }
    DiskSteps::step("give the drop its name");
    const std::optional<std::string> name = uniqueItemName(stem, ext, [this](const std::string& cand) {
        // With RENAME_NOREPLACE, an existing name makes the rename fail with EEXIST, so that
        // candidate counts as Taken and the next one is tried.
        return attemptFrom(
            ::renameat2(descriptorOf(m_dir), m_tempName.c_str(), descriptorOf(m_dir), cand.c_str(), RENAME_NOREPLACE));
    });
    if (!name) {
        m_tempName.clear(); // the data stays where it is, under its temporary name
        return std::nullopt;
    }
    m_committed = true;
    // The item now stands under its final name, so the ledger no longer counts it.
    releaseKept();
    return m_folder / *name;
}

// Releases the ledger hold, then removes only what this writer made: the files listed in m_made
// and their folder, or the single file. After a commit, or once m_tempName is cleared, nothing is
// removed, so calling it again does nothing. If the temporary folder could not be opened, m_made
// is empty and the folder is removed by name alone.
void DropWriter::discard()
{
    releaseKept();
    closeFile();
    if (m_committed || m_tempName.empty() || !m_dir) {
        m_itemDir.reset();
        return;
    }
    if (m_entries.size() > 1) {
        for (const std::string& made : m_made)
            ::unlinkat(descriptorOf(m_itemDir), made.c_str(), 0);
        m_itemDir.reset();
        ::unlinkat(descriptorOf(m_dir), m_tempName.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(descriptorOf(m_dir), m_tempName.c_str(), 0);
    }
    m_made.clear();
    m_tempName.clear();
}

} // namespace Ipc
