// An item's tree through descriptors: every folder is opened from its parent's descriptor with
// O_NOFOLLOW, every file is looked at with fstatat before it is opened (so a pipe or a device is
// never opened) and opened with O_NOFOLLOW|O_NONBLOCK (so one swapped in meanwhile cannot block),
// then checked again on its descriptor.
#include "foundation/platform/ItemTree.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/EntriesAt_posix.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BLOCK = 1 << 20;
// What the service keeps of a taken entry's mode: no write, set-id or sticky bit for others,
// and its own reading and writing (a read-only document must not keep it from being disposed).
constexpr mode_t KEPT_MODE = 0755;
constexpr mode_t FILE_OWNER_MODE = 0600;
constexpr mode_t FOLDER_OWNER_MODE = 0700;

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p, int err = errno)
{
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

EntryType typeOf(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryType::File;
    if (S_ISDIR(mode))
        return EntryType::Folder;
    if (S_ISLNK(mode))
        return EntryType::Link;
    return EntryType::Special;
}

std::int64_t modifiedNsOf(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

ItemEntry entryFor(const fs::path& relative, const struct stat& st)
{
    return ItemEntry{relative,
                     typeOf(st.st_mode),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_nlink),
                     modifiedNsOf(st)};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

ScopedFd openFolderAt(int dirFd, const std::string& name, const fs::path& shown)
{
    ScopedFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throwErrno("Cannot open the folder", shown);
    return fd;
}

// Opens the entry named `name` in `dirFd` that fstatat showed as `seen`: a regular file only,
// and the same one once open. Empty when it is no longer that file.
ScopedFd openFileAt(int dirFd, const std::string& name, const struct stat& seen, struct stat& st)
{
    if (!S_ISREG(seen.st_mode))
        return {};
    ScopedFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, seen))
        return {};
    return fd;
}

// The root of an item: its parent is the service's own folder, so its path is trusted up to the
// item itself, which is opened without following it.
struct Root {
    ScopedFd parent;
    std::string name;
    struct stat st {};
};

Root openRoot(const fs::path& root)
{
    Root r;
    const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
    r.parent = ScopedFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!r.parent)
        throwErrno("Cannot open the item's folder", parent);
    r.name = root.filename().string();
    if (::fstatat(r.parent.get(), r.name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno("Cannot look at the item", root);
    return r;
}

struct Walker {
    const fs::path& root;
    ListDepth scope;
    // Called for every entry below the folder, with the entry's parent descriptor; a folder
    // entry's own descriptor is given to `enter` before its entries are walked.
    std::function<void(int dirFd, const std::string& name, const ItemEntry& entry, const struct stat& st)> visit;
    std::function<void(int folderFd, const ItemEntry& entry)> enter;

    void walk(int dirFd, const fs::path& relative, int depth) const
    {
        std::error_code ec;
        std::vector<std::string> names = entryNames(dirFd, ec);
        if (ec)
            throw fs::filesystem_error("Cannot list the folder", root / relative, ec);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                throwErrno("Cannot look at the entry", root / relative / name);
            const ItemEntry entry = entryFor(relative / name, st);
            visit(dirFd, name, entry, st);
            if (entry.type != EntryType::Folder || scope == ListDepth::TopLevel)
                continue;
            if (depth >= MAX_TREE_DEPTH)
                throwErrno("The item's folders are nested too deep", root / entry.relative, ELOOP);
            const ScopedFd sub = openFolderAt(dirFd, name, root / entry.relative);
            if (enter)
                enter(sub.get(), entry);
            walk(sub.get(), entry.relative, depth + 1);
        }
    }
};

// Makes the open entry the service's user's and closed to others. A service that does not run
// as root reads with its own rights only, and cannot take what is not its own: it leaves that.
void takeOpen(int fd, const struct stat& st, const fs::path& shown)
{
    const mode_t mode = (st.st_mode & KEPT_MODE) | (S_ISDIR(st.st_mode) ? FOLDER_OWNER_MODE : FILE_OWNER_MODE);
    const uid_t owner = ::geteuid();
    const gid_t group = ::getegid();
    const bool mayFail = owner != 0;
    if ((st.st_uid != owner || st.st_gid != group) && ::fchown(fd, owner, group) != 0 && !(mayFail && errno == EPERM))
        throwErrno("Cannot take over", shown);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0 && !(mayFail && errno == EPERM))
        throwErrno("Cannot take over", shown);
}

void copyContent(int from, int to, const fs::path& shown, const std::function<bool()>& goOn)
{
    const auto block = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
    for (;;) {
        const ssize_t got = ::read(from, block.get(), COPY_BLOCK);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno("Cannot read", shown);
        if (got == 0)
            return;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, block.get() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throwErrno("Cannot write the copy of", shown);
            written += put;
        }
        if (goOn && !goOn())
            throwErrno("Copy stopped", shown, ECANCELED);
    }
}

// Copies the regular file `name` of `fromDir` into a new file `toName` of `toDir`; false when
// it is not a file of its own (left out).
bool copyFileAt(int fromDir, const std::string& name, const struct stat& seen, int toDir, const std::string& toName,
                const fs::path& shown, const std::function<bool()>& goOn, struct stat* copied = nullptr)
{
    struct stat ownStat {};
    struct stat& st = copied != nullptr ? *copied : ownStat;
    const ScopedFd in = openFileAt(fromDir, name, seen, st);
    if (!in || st.st_nlink != 1)
        return false;
    const ScopedFd out(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                (st.st_mode & KEPT_MODE) | FILE_OWNER_MODE));
    if (!out)
        throwErrno("Cannot create the copy of", shown);
    copyContent(in.get(), out.get(), shown, goOn);
    // The copy keeps the time the document was written: its zip entry carries that time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0)
        throwErrno("Cannot write the copy of", shown);
    return true;
}

struct TreeCopy {
    const fs::path& from;
    const std::function<void(const fs::path&)>& leftOut;
    const std::function<bool()>& goOn;

    void folder(int fromDir, int toDir, const fs::path& relative, int depth) const
    {
        if (depth >= MAX_TREE_DEPTH)
            throwErrno("The item's folders are nested too deep", from / relative, ELOOP);
        Walker{from,
               ListDepth::TopLevel,
               [&](int dirFd, const std::string& name, const ItemEntry& entry, const struct stat& seen) {
                   const fs::path shown = from / relative / name;
                   if (entry.type == EntryType::Folder) {
                       if (::mkdirat(toDir, name.c_str(), FOLDER_OWNER_MODE) != 0)
                           throwErrno("CopyDir failed to create destination folder", shown);
                       const ScopedFd sub = openFolderAt(dirFd, name, shown);
                       const ScopedFd subCopy = openFolderAt(toDir, name, shown);
                       folder(sub.get(), subCopy.get(), relative / name, depth + 1);
                   } else if (!copyFileAt(dirFd, name, seen, toDir, name, shown, goOn)) {
                       leftOut(shown);
                   }
               },
               {}}
            .walk(fromDir, relative, depth);
    }
};

constexpr std::string_view MOVE_PREFIX = ".cvzmove-";
constexpr std::string_view COPY_SUFFIX = ".copy";
constexpr std::string_view ORIGINAL_SUFFIX = ".orig";
// An original whose move could neither be finished nor undone: kept, never removed by the service.
constexpr std::string_view KEPT_SUFFIX = ".kept";

// What names one move: its copy in the target folder and its original put aside in the source
// folder carry the same token, so that a start finds the one from the other.
std::string moveToken()
{
    static std::atomic<std::uint64_t> count{std::random_device{}()};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(count.fetch_add(0x9e3779b97f4a7c15ULL) ^ ::getpid()));
    return hex;
}

// A name of the move's own: hidden (the scans pass it by), never an item's.
std::string moveName(std::string_view token, std::string_view suffix)
{
    return std::string(MOVE_PREFIX) + std::string(token) + std::string(suffix);
}

std::string_view tokenOf(std::string_view name, std::string_view suffix)
{
    return name.substr(MOVE_PREFIX.size(), name.size() - MOVE_PREFIX.size() - suffix.size());
}

int openFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("Cannot open the folder", folder);
    return fd;
}

// Copies the item `r` into a new entry of `toDir` under a name of the move's own, and returns
// the move's token; `copied` is the original as it was copied, `item` its held descriptor when
// it is a folder. Nothing is left behind when it throws.
std::string copyUnderMoveName(const Root& r, const fs::path& from, int toDir, struct stat& copied, ScopedFd& item,
                              const std::function<void(const fs::path&)>& leftOut, const std::function<bool()>& goOn)
{
    if (S_ISDIR(r.st.st_mode)) {
        item = openFolderAt(r.parent.get(), r.name, from);
        if (::fstat(item.get(), &copied) != 0)
            throwErrno("Cannot look at the item", from);
    }
    for (int attempt = 0;; ++attempt) {
        const std::string token = moveToken();
        const std::string name = moveName(token, COPY_SUFFIX);
        try {
            if (!S_ISDIR(r.st.st_mode)) {
                if (!copyFileAt(r.parent.get(), r.name, r.st, toDir, name, from, goOn, &copied))
                    throwErrno("Not a file of its own, not copied", from, EPERM);
            } else {
                if (::mkdirat(toDir, name.c_str(), FOLDER_OWNER_MODE) != 0)
                    throwErrno("CopyDir failed to create destination folder", from);
                const ScopedFd copy = openFolderAt(toDir, name, from);
                TreeCopy{from, leftOut, goOn}.folder(item.get(), copy.get(), {}, 0);
                if (::fsync(copy.get()) != 0)
                    throwErrno("Cannot write the copy of", from);
            }
            return token;
        } catch (const fs::filesystem_error& e) {
            std::error_code ignored;
            if (e.code() != std::errc::file_exists || attempt >= 8) {
                removeEntryAt(toDir, name, ignored);
                throw;
            }
            // Only a name the move made itself stood in the way: the copy never began.
        }
    }
}

// renameat2 with RENAME_NOREPLACE; where the file system cannot do that, a plain rename (the
// names it is used with are the move's own, or were just seen free in a folder of the service's).
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    const int done = ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE);
    if (done != 0 && errno == EINVAL)
        return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
    return done;
}

void putOriginalBack(const Root& r, int asideFd, const std::string& token)
{
    if (renameNoReplace(asideFd, r.name, r.parent.get(), r.name) == 0)
        ::unlinkat(r.parent.get(), moveName(token, ORIGINAL_SUFFIX).c_str(), AT_REMOVEDIR);
}

// The original of a move whose copy is whole goes aside into a hidden folder of the move's own
// beside it, keeping its name: from then on the copy is the item, and a start that finds the
// two gives the copy that name. Only while its name still names what was copied. Throws, with
// the original where it was, when it cannot; returns the folder put aside, open.
ScopedFd putOriginalAside(const Root& r, const fs::path& from, const struct stat& copied, const std::string& token)
{
    const std::string aside = moveName(token, ORIGINAL_SUFFIX);
    DiskSteps::step("put the original aside");
    if (::mkdirat(r.parent.get(), aside.c_str(), S_IRWXU) != 0)
        throwErrno("Cannot put the original aside", from);
    ScopedFd asideFd(::openat(r.parent.get(), aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!asideFd || renameNoReplace(r.parent.get(), r.name, asideFd.get(), r.name) != 0) {
        const int err = errno;
        ::unlinkat(r.parent.get(), aside.c_str(), AT_REMOVEDIR);
        throwErrno("Cannot put the original aside", from, err);
    }
    struct stat st {};
    if (::fstatat(asideFd.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, copied)) {
        // Something else was put in the original's place meanwhile: it is not the service's.
        putOriginalBack(r, asideFd.get(), token);
        throwErrno("The original was replaced while it was copied; it stays", from, EBUSY);
    }
    return asideFd;
}

// Removes the original put aside through the descriptors it was copied from; returns the
// failure of a removal cut short (the original is no item any more then).
std::error_code removeOriginal(const Root& r, int asideFd, const ScopedFd& item, const std::string& token)
{
    std::error_code ec;
    DiskSteps::step("remove the original");
    if (item)
        removeEntriesInsideAt(item.get(), ec);
    if (!ec && ::unlinkat(asideFd, r.name.c_str(), item ? AT_REMOVEDIR : 0) != 0)
        ec.assign(errno, std::generic_category());
    if (!ec && ::unlinkat(r.parent.get(), moveName(token, ORIGINAL_SUFFIX).c_str(), AT_REMOVEDIR) != 0)
        ec.assign(errno, std::generic_category());
    return ec;
}

} // namespace

bool isUnfinishedMove(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.starts_with(MOVE_PREFIX) && (name.ends_with(COPY_SUFFIX) || name.ends_with(ORIGINAL_SUFFIX));
}

int askEveryFile(const fs::path& root, const std::function<int(int fd)>& check, fs::path& which)
{
    int answer = 0;
    const auto ask = [&](int dirFd, const std::string& name, const fs::path& shown, const struct stat& seen) {
        struct stat st {};
        const ScopedFd fd = answer == 0 ? openFileAt(dirFd, name, seen, st) : ScopedFd();
        if (fd && (answer = check(fd.get())) != 0)
            which = shown;
    };
    try {
        const Root r = openRoot(root);
        if (!S_ISDIR(r.st.st_mode)) {
            ask(r.parent.get(), r.name, root, r.st);
            return answer;
        }
        const ScopedFd dir = openFolderAt(r.parent.get(), r.name, root);
        Walker{root,
               ListDepth::WholeTree,
               [&](int dirFd, const std::string& name, const ItemEntry& entry, const struct stat& st) {
                   if (entry.type == EntryType::File)
                       ask(dirFd, name, root / entry.relative, st);
               },
               {}}
            .walk(dir.get(), {}, 0);
    } catch (const fs::filesystem_error& e) {
        which = e.path1();
        return e.code().value() != 0 ? e.code().value() : EIO;
    }
    return answer;
}

void renameItem(const fs::path& from, const fs::path& to)
{
    // One call, which never follows the item's own name: nothing was checked on it before, so
    // there is no descriptor to hold (opening the two folders for it cost four calls an item).
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("Cannot rename", from, to, std::error_code(errno, std::generic_category()));
}

void moveItemAcross(const fs::path& from, const fs::path& to, const std::function<void(const fs::path&)>& leftOut,
                    const std::function<bool()>& goOn)
{
    const Root r = openRoot(from);
    const fs::path toParent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const ScopedFd target(openFolder(toParent));
    const std::string toName = to.filename().string();
    struct stat st {};
    if (::fstatat(target.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throwErrno("The destination is taken", to, EEXIST);
    struct stat copied {};
    ScopedFd item;
    DiskSteps::step("copy the item to the other file system under a name of the move's own");
    const std::string token = copyUnderMoveName(r, from, target.get(), copied, item, leftOut, goOn);
    const std::string copyName = moveName(token, COPY_SUFFIX);
    // The copy is whole: the original goes aside, the copy takes its name, then the original goes.
    // A crash before the original is aside leaves a copy under the move's name (removed at start)
    // and the whole original; after it, the copy is the item, and a start gives it its name
    // (finishMovesCutShort). Never both under the item's name, never neither.
    const auto dropCopy = [&](const std::string& name) {
        std::error_code ignored;
        removeEntryAt(target.get(), name, ignored);
    };
    ScopedFd aside;
    try {
        aside = putOriginalAside(r, from, copied, token);
    } catch (const fs::filesystem_error&) {
        dropCopy(copyName);
        throw;
    }
    DiskSteps::step("give the copy its name");
    if (renameNoReplace(target.get(), copyName, target.get(), toName) != 0) {
        const int err = errno;
        putOriginalBack(r, aside.get(), token);
        dropCopy(copyName);
        throwErrno("Cannot give the copy its name", to, err);
    }
    ::fsync(target.get());
    if (const std::error_code cutShort = removeOriginal(r, aside.get(), item, token))
        Log::line(LogPriority::Warning) << "The original of " << logQuoted(to)
                                        << " is removed in part only, under a hidden name beside " << logQuoted(from)
                                        << ". Error: " << cutShort.message();
}

void finishMovesCutShort(const fs::path& from, const fs::path& to)
{
    finishMovesCutShort(std::vector<fs::path>{from}, to);
}

void finishMovesCutShort(const std::vector<fs::path>& sources, const fs::path& to)
{
    const ScopedFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target)
        return; // a folder not made yet holds nothing to finish
    std::vector<std::pair<fs::path, ScopedFd>> opened;
    for (const fs::path& folder : sources)
        if (ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd)
            opened.emplace_back(folder, std::move(fd));
    std::error_code ec;
    for (const std::string& copy : entryNames(target.get(), ec)) {
        if (!copy.starts_with(MOVE_PREFIX) || !copy.ends_with(COPY_SUFFIX))
            continue;
        const std::string_view token = tokenOf(copy, COPY_SUFFIX);
        const std::string aside = moveName(token, ORIGINAL_SUFFIX);
        // The copy's original is aside in the folder it came from, whichever of them that is.
        const fs::path* from = nullptr;
        int source = -1;
        ScopedFd asideFd;
        std::vector<std::string> original;
        for (const auto& [folder, fd] : opened) {
            asideFd.reset(::openat(fd.get(), aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            std::error_code listError;
            original = asideFd ? entryNames(asideFd.get(), listError) : std::vector<std::string>{};
            if (original.size() == 1) {
                from = &folder;
                source = fd.get();
                break;
            }
        }
        std::error_code removal;
        if (from) {
            // Whole, its original aside: the copy is the item and takes the original's name.
            const std::string& name = original.front();
            if (renameNoReplace(target.get(), copy, target.get(), name) == 0) {
                Log::line(LogPriority::Notice)
                    << "Finished moving " << logQuoted(to / name) << ", cut short by an earlier run";
                removeEntryAt(source, aside, removal);
            } else if (renameNoReplace(asideFd.get(), name, source, name) == 0) {
                // Its name is taken there: the original is the item again, where it was.
                Log::line(LogPriority::Warning)
                    << "Cannot give " << logQuoted(to / copy) << " its name " << logQuoted(name)
                    << "; its original goes back to " << logQuoted(*from);
                ::unlinkat(source, aside.c_str(), AT_REMOVEDIR);
                removeEntryAt(target.get(), copy, removal);
            } else {
                // Neither name is free: the original is kept under a name no start removes (the
                // copy, with no original aside, is removed at the next one).
                const std::string kept = moveName(token, KEPT_SUFFIX);
                const bool renamed = renameNoReplace(source, aside, source, kept) == 0;
                Log::line(LogPriority::Error)
                    << "Cannot finish moving " << logQuoted(*from / name) << " to " << logQuoted(to)
                    << ", cut short by an earlier run; it is kept as "
                    << logQuoted(*from / (renamed ? kept : aside) / name) << " for a person to look at";
            }
        } else {
            // Cut short while it was written: the original is still where it was.
            Log::line(LogPriority::Notice)
                << "Removing the unfinished copy " << logQuoted(to / copy) << " left by an earlier run";
            removeEntryAt(target.get(), copy, removal);
        }
        if (removal)
            Log::line(LogPriority::Warning)
                << "Failed to remove what a move cut short left in " << logQuoted(to) << ". " << removal.message();
    }
}

void flushToDisk(const fs::path& file)
{
    const ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0 || !dir || ::fsync(dir.get()) != 0)
        throwErrno("Cannot flush to disk", file, errno);
}

void removeMovedOriginals(const fs::path& from)
{
    const ScopedFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source)
        return;
    std::error_code ec;
    for (const std::string& name : entryNames(source.get(), ec)) {
        if (!name.starts_with(MOVE_PREFIX) || !name.ends_with(ORIGINAL_SUFFIX))
            continue;
        // An original whose copy took its name: the copy is the item.
        Log::line(LogPriority::Notice) << "Removing " << logQuoted(from / name)
                                       << ", what a move cut short by an earlier run left";
        std::error_code removal;
        removeEntryAt(source.get(), name, removal);
        if (removal)
            Log::line(LogPriority::Warning)
                << "Failed to remove " << logQuoted(from / name) << ". " << removal.message();
    }
}

std::vector<ItemEntry> listItem(const fs::path& root, ListDepth depth)
{
    const Root r = openRoot(root);
    std::vector<ItemEntry> entries{entryFor({}, r.st)};
    if (!S_ISDIR(r.st.st_mode))
        return entries;
    const ScopedFd dir = openFolderAt(r.parent.get(), r.name, root);
    Walker{root,
           depth,
           [&](int, const std::string&, const ItemEntry& entry, const struct stat&) { entries.push_back(entry); },
           {}}
        .walk(dir.get(), {}, 0);
    return entries;
}

std::vector<ItemEntry> takeItem(const fs::path& root)
{
    std::vector<ItemEntry> left;
    const Root r = openRoot(root);
    const auto takeEntry = [&](int dirFd, const std::string& name, const ItemEntry& entry, const struct stat& seen) {
        if (entry.type == EntryType::Folder)
            return; // taken when entered, before it is listed
        struct stat st {};
        const ScopedFd fd = openFileAt(dirFd, name, seen, st);
        if (!fd || st.st_nlink != 1) {
            left.push_back(entryFor(entry.relative, fd ? st : seen));
            return;
        }
        takeOpen(fd.get(), st, root / entry.relative);
    };
    if (!S_ISDIR(r.st.st_mode)) {
        takeEntry(r.parent.get(), r.name, entryFor({}, r.st), r.st);
        return left;
    }
    const ScopedFd dir = openFolderAt(r.parent.get(), r.name, root);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        throwErrno("Cannot look at the item", root);
    takeOpen(dir.get(), st, root);
    Walker{root, ListDepth::WholeTree, takeEntry,
           [&](int folderFd, const ItemEntry& entry) {
               struct stat folder {};
               if (::fstat(folderFd, &folder) != 0)
                   throwErrno("Cannot look at the folder", root / entry.relative);
               takeOpen(folderFd, folder, root / entry.relative);
           }}
        .walk(dir.get(), {}, 0);
    return left;
}

void copyItem(const fs::path& from, const fs::path& to, const std::function<void(const fs::path&)>& leftOut,
              const std::function<bool()>& goOn)
{
    const Root r = openRoot(from);
    const fs::path toParent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const ScopedFd target(::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target)
        throwErrno("Cannot open the destination folder", toParent);
    const std::string toName = to.filename().string();
    if (!S_ISDIR(r.st.st_mode)) {
        if (!copyFileAt(r.parent.get(), r.name, r.st, target.get(), toName, from, goOn))
            throwErrno("Not a file of its own, not copied", from, EPERM);
        return;
    }
    if (::mkdirat(target.get(), toName.c_str(), FOLDER_OWNER_MODE) != 0)
        throwErrno("CopyDir failed to create destination folder", to);
    const ScopedFd dir = openFolderAt(r.parent.get(), r.name, from);
    const ScopedFd copy = openFolderAt(target.get(), toName, to);
    TreeCopy{from, leftOut, goOn}.folder(dir.get(), copy.get(), {}, 0);
}

ItemFile ItemFile::open(const fs::path& root, const ItemEntry& listed)
{
    Root r;
    try {
        r = openRoot(root);
    } catch (const fs::filesystem_error& e) {
        throw ItemFileExc(e.what());
    }
    const fs::path shown = listed.relative.empty() ? root : root / listed.relative;
    // Down the listed folders, each from its parent, none through a link.
    ScopedFd folder;
    int dirFd = r.parent.get();
    std::string name = r.name;
    struct stat seen = r.st;
    for (const fs::path& part : listed.relative) {
        folder = ScopedFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder)
            throw ItemFileExc("Cannot open " + logQuoted(shown) + ": a folder on its way is gone or no folder");
        dirFd = folder.get();
        name = part.string();
        if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
            throw ItemFileExc("Cannot open " + logQuoted(shown) + ": it is gone");
    }
    struct stat st {};
    ScopedFd fd = openFileAt(dirFd, name, seen, st);
    if (!fd)
        throw ItemFileExc("Not sending " + logQuoted(shown) + ": it is not a regular file");
    if (listed.inode != 0 &&
        (st.st_dev != static_cast<dev_t>(listed.device) || st.st_ino != static_cast<ino_t>(listed.inode)))
        throw ItemFileExc("Not sending " + logQuoted(shown) + ": it was replaced since it was listed");
    if (st.st_nlink != 1)
        throw ItemFileExc("Not sending " + logQuoted(shown) + ": it has another name elsewhere (a hard link)");
    return ItemFile(std::move(fd), shown, static_cast<std::uint64_t>(st.st_size), modifiedNsOf(st));
}

ItemFile ItemFile::open(const fs::path& file) { return open(file, ItemEntry{}); }

ItemFile::ItemFile(FileHandle file, fs::path path, std::uint64_t size, std::int64_t modifiedNs)
    : m_file(std::move(file)), m_path(std::move(path)), m_size(size), m_modifiedNs(modifiedNs)
{
    if (!m_file)
        throw ItemFileExc("Cannot open " + logQuoted(m_path));
}

std::size_t ItemFile::readAt(std::uint64_t offset, char* bytes, std::size_t length) const
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(descriptorOf(m_file), bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ItemFileExc("Cannot read " + logQuoted(m_path) + ": " +
                              std::error_code(errno, std::generic_category()).message());
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}
