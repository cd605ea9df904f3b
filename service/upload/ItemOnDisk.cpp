#include "service/upload/ItemOnDisk.h"

#include "foundation/compress/Zip.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"
#include "service/upload/FileNames.h"

#include <chrono>
#include <utility>

namespace fs = std::filesystem;

bool ItemOnDisk::archiveInTheWay() const
{
    std::error_code ec;
    return fs::exists(FileNames::archivePathFor(m_path), ec);
}

void ItemOnDisk::packIntoArchive(const std::function<std::vector<ItemEntry>()>& list, const std::function<bool()>& goOn)
{
    const fs::path zipPath = FileNames::archivePathFor(m_path);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Zipping " << logQuoted(m_path) << " into " << logQuoted(zipPath);
    if (fs::exists(zipPath))
        throw Compress::ZipExc("Destination zip " + logQuoted(zipPath) +
                               " already exists. Possible temporary name colusion. Failing current attempt");
    // Written under a name the service ignores, renamed only once complete and closed: a crash
    // leaves at most a partial archive, which the next start removes.
    const fs::path partial = FileNames::partialArchivePath(zipPath);
    try {
        const std::vector<ItemEntry> listed = list();
        const bool folder = listed.front().type == EntryType::Folder;
        Compress::Zip zip(partial, -1);
        const bool whole = folder
                               ? zip.addListedFiles(m_path, listed, "", goOn)
                               : zip.addFile(m_path.filename().string(), ItemFile::open(m_path, listed.front()), goOn);
        if (!whole)
            throw Compress::ZipExc("Zipping " + logQuoted(m_path) + " stopped: the service is stopping");
        zip.close(); // only now is the archive known to be whole
        fs::rename(partial, zipPath);
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(partial, ec);
        if (ec)
            Log::line(LogPriority::Warning)
                << "Uploader failed to cleanup after error the zip " << logQuoted(partial) << ". " << ec.message();
        throw;
    }
    const fs::path zipped = std::exchange(m_path, zipPath);
    std::error_code ec;
    fs::remove_all(zipped, ec);
    if (ec)
        Log::line(LogPriority::Error) << "Uploader failed to cleanup original item " << logQuoted(zipped)
                                      << " that is now zipped into " << logQuoted(zipPath)
                                      << ". Duplicate content upload (zipped and not zipped) quite possible! "
                                      << ec.message();
}

void ItemOnDisk::recordOutcome(UploadedMark::Outcome outcome) const
{
    try {
        UploadedMark::write(m_path, outcome);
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
            if (Platform::inst().move(m_path, target)) {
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
    std::error_code ec;
    Platform::removeTree(m_path, ec);
    if (ec)
        throw fs::filesystem_error("Cannot delete the item", m_path, ec);
}
