#include "service/upload/ItemOnDisk.h"

#include "foundation/compress/Zip.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/Text.h"
#include "service/upload/FileNames.h"

#include <chrono>
#include <utility>

namespace fs = std::filesystem;

bool ItemOnDisk::archiveInTheWay() const
{
    const fs::path archive = FileNames::archivePathFor(m_path);
    std::error_code ec;
    return fs::exists(fs::symlink_status(archive, ec)) ||
           fs::exists(fs::symlink_status(FileNames::partialArchivePath(archive), ec)) ||
           fs::exists(fs::symlink_status(FileNames::packedItemPath(archive), ec));
}

void ItemOnDisk::packIntoArchive(const std::function<std::vector<ItemEntry>()>& list, const std::function<bool()>& goOn)
{
    const fs::path zipPath = FileNames::archivePathFor(m_path);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Zipping " << logQuoted(m_path) << " into " << logQuoted(zipPath);
    if (fs::exists(zipPath))
        throw Compress::ZipExc("Destination zip " + logQuoted(zipPath) +
                               " already exists. Possible temporary name colusion. Failing current attempt");
    // Only one name at a time is an item: the item, until its archive is whole; then the archive.
    // The archive is written under a hidden partial name, the item is put aside under a hidden
    // name of its own (the moment the archive becomes the item), the archive takes its name, and
    // the item goes. A crash between any two steps leaves either the item whole beside a partial
    // archive, which the next start removes, or the archive whole, which it finishes
    // (finishPacking): never both items, never a cut one.
    const fs::path partial = FileNames::partialArchivePath(zipPath);
    const fs::path packed = FileNames::packedItemPath(zipPath);
    try {
        const std::vector<ItemEntry> listed = list();
        const bool folder = listed.front().type == EntryType::Folder;
        DiskSteps::step("write the archive under its partial name");
        Compress::Zip zip(partial, -1);
        const bool whole = folder
                               ? zip.addListedFiles(m_path, listed, "", goOn)
                               : zip.addFile(m_path.filename().string(), ItemFile::open(m_path, listed.front()), goOn);
        if (!whole)
            throw Compress::ZipExc("Zipping " + logQuoted(m_path) + " stopped: the service is stopping");
        zip.close(); // only now is the archive known to be whole
        // On the disk before the item is put aside: a power cut never leaves a cut archive alone.
        flushToDisk(partial);
        DiskSteps::step("put the packed item aside");
        fs::rename(m_path, packed);
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(partial, ec);
        if (ec)
            Log::line(LogPriority::Warning)
                << "Uploader failed to cleanup after error the zip " << logQuoted(partial) << ". " << ec.message();
        throw;
    }
    try {
        finishArchive(partial);
    } catch (const fs::filesystem_error&) {
        // The item stays the item; where it cannot be put back, the next start finishes the archive.
        std::error_code ec;
        fs::rename(packed, m_path, ec);
        if (!ec)
            fs::remove(partial, ec);
        throw;
    }
    Log::line(LogPriority::Notice) << "Zipped " << logQuoted(m_path) << " into " << logQuoted(zipPath);
    m_path = zipPath;
}

void ItemOnDisk::finishArchive(const fs::path& partial)
{
    const fs::path archive = FileNames::archiveOf(partial);
    const fs::path packed = FileNames::packedItemPath(archive);
    std::error_code ec;
    // Nothing takes the archive's name meanwhile: an item of the packed item's name waits while
    // the hidden names are there (archiveInTheWay).
    DiskSteps::step("give the archive its name");
    fs::rename(partial, archive, ec);
    if (ec)
        throw fs::filesystem_error("Cannot give the archive its name", partial, archive, ec);
    DiskSteps::step("remove the packed item");
    FileMoves::removeTree(packed, ec);
    if (ec)
        Log::line(LogPriority::Warning) << "Cannot remove " << logQuoted(packed) << ", packed into "
                                        << logQuoted(archive) << "; the next start removes it. " << ec.message();
}

void ItemOnDisk::finishPacking(const fs::path& outgoing)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(outgoing)) {
        const fs::path& hidden = entry.path();
        std::error_code ec;
        if (FileNames::isPartialArchive(hidden)) {
            const fs::path packed = FileNames::packedItemPath(FileNames::archiveOf(hidden));
            if (!fs::exists(fs::symlink_status(packed, ec))) {
                // Cut short while it was written: the item it was made from is still there.
                Log::line(LogPriority::Notice)
                    << "Removing the partial archive " << logQuoted(hidden) << " left by an earlier run";
                FileMoves::removeTree(hidden, ec);
            } else {
                Log::line(LogPriority::Notice) << "Finishing the archive " << logQuoted(FileNames::archiveOf(hidden))
                                               << ", made whole by an earlier run";
                try {
                    finishArchive(hidden);
                } catch (const fs::filesystem_error& e) {
                    Log::line(LogPriority::Warning) << e.what() << "; the next start tries again";
                }
            }
        } else if (FileNames::isPackedItem(hidden) &&
                   !fs::exists(fs::symlink_status(FileNames::partialArchivePath(FileNames::archiveOf(hidden)), ec))) {
            // Its archive has its name (and may be gone up and disposed of already).
            Log::line(LogPriority::Notice) << "Removing " << logQuoted(hidden) << ", packed into its archive earlier";
            FileMoves::removeTree(hidden, ec);
        }
        if (ec)
            Log::line(LogPriority::Warning) << "Failed to remove " << logQuoted(hidden) << ". " << ec.message();
    }
}

void ItemOnDisk::recordOutcome(UploadedMark::Outcome outcome, const std::string& openSession) const
{
    try {
        UploadedMark::write(m_path, outcome, openSession);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Cannot mark " << logQuoted(m_path)
                                      << " as done with the server; it may go up again after a restart. " << e.what();
    }
}

std::uint64_t ItemOnDisk::bytes() const
{
    // What went up: the regular files, never what a link points at.
    auto sizeOf = [](const fs::path& file) -> std::uint64_t {
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
            return 0;
        const std::uintmax_t size = fs::file_size(file, ec);
        return ec ? 0 : size;
    };
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(m_path, ec)))
        return sizeOf(m_path);
    std::uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec))
        bytes += sizeOf(it->path());
    return bytes;
}

std::string ItemOnDisk::names() const
{
    std::string names;
    std::error_code ec;
    if (fs::is_directory(m_path, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(m_path, ec))
            names += logQuoted(entry.path()) + "; ";
    } else {
        names = logQuoted(m_path);
    }
    return names;
}

fs::path ItemOnDisk::dispose(const fs::path& folder)
{
    if (folder.empty()) {
        remove();
        Log::line(LogPriority::Notice) << "Item " << logQuoted(m_path) << " deleted";
        return {};
    }
    constexpr int MAX_NAME_ATTEMPTS = 999;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path name = m_path.filename();
    fs::path target = folder / name;
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        // Only a name that is taken leads to another name; any other failure is reported with
        // its cause, and the item stays in Outgoing.
        std::error_code ec;
        const bool taken = fs::exists(target, ec);
        if (ec)
            throw fs::filesystem_error("Cannot check the backup name", target, ec);
        if (!taken) {
            if (FileMoves::move(m_path, target)) {
                Log::line(LogPriority::Notice) << "Item " << logQuoted(m_path) << " backed up to " << logQuoted(target);
                return target;
            }
            if (!fs::exists(target, ec))
                throw std::runtime_error("the move failed, and not for a name collision (its cause is logged above)");
        }
        target = folder /
                 FileNames::fit(name.stem().string(), "_" + std::to_string(now + attempt) + name.extension().string());
    }
    Log::line(LogPriority::Error) << "Failed too many times to move " << logQuoted(m_path)
                                  << " to backup folder. Deleting the item instead!";
    remove();
    return {};
}

void ItemOnDisk::remove()
{
    DiskSteps::step("delete the item");
    std::error_code ec;
    FileMoves::removeTree(m_path, ec);
    if (ec)
        throw fs::filesystem_error("Cannot delete the item", m_path, ec);
}
