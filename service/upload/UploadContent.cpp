// What goes up for an item: the item as it is, its archive where folders are zipped, or (when it
// holds a type the server does not take) a session folder of its own with the end of the log.
#include "service/upload/Uploader.h"

#include "foundation/compress/Zip.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"
#include "service/upload/FileNames.h"
#include "service/upload/SessionFolders.h"

#include <fstream>

namespace fs = std::filesystem;

namespace {

// How much of the end of the log goes with a refused item.
constexpr std::uintmax_t LOG_EXCERPT_BYTES = 131'072;

} // namespace

void Uploader::prepareContent()
{
    const Settings& s = settings();
    const fs::path offending = s.checkPathForAcceptedExts(m_itemPath);
    bool zipAllowed = false;
    if (offending.empty()) {
        m_uploadPath = m_itemPath;
        zipAllowed = s.canZip(m_itemPath);
    } else {
        moveIntoSessionFolder(offending);
    }
    if (!zipAllowed)
        return;
    std::uint32_t files = 1;
    if (fs::is_directory(m_uploadPath)) {
        files = 0;
        // Only regular files count and go into an archive: never what a link points at.
        for (const fs::directory_entry& entry : fs::directory_iterator(m_uploadPath))
            files += entry.symlink_status().type() == fs::file_type::regular ? 1 : 0;
    }
    if (files >= s.minFileCountToZip())
        zipUploadPath();
}

void Uploader::moveIntoSessionFolder(const fs::path& offending)
{
    if (fs::is_directory(m_itemPath)) {
        std::string names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_itemPath))
            names += logQuoted(entry.path().filename()) + "; ";
        Log::line(LogPriority::Error) << "Upload session " << m_sessionId << " contains invalid item : " << logQuoted(offending)
                                      << ". Session file(s) " << names << " will not be uploaded!";
    } else {
        Log::line(LogPriority::Error) << "Upload session " << m_sessionId << " contains invalid item : " << logQuoted(offending)
                                      << " which will not be uploaded!";
    }
    const fs::path sessionDir = SessionFolders::moveInto(settings().outgoingDir(), m_sessionId, m_itemPath);
    m_itemPath = sessionDir;

    // The server's people see why the item was refused: the end of our log goes with it.
    const fs::path logPath = Log::getLogFilePath();
    const fs::path excerptPath = sessionDir / SessionFolders::excerptName(m_sessionId);
    std::ifstream log(logPath, std::ios::binary | std::ios::ate);
    std::ofstream excerpt(excerptPath, std::ios::binary | std::ios::trunc);
    if (!log || !excerpt) {
        Log::line(LogPriority::Error) << "Failed to open and or create log file for sending it to server ("
                                      << logQuoted(logPath) << " , " << logQuoted(excerptPath) << ")";
    } else {
        const auto size = static_cast<std::uintmax_t>(log.tellg());
        log.seekg(static_cast<std::streamoff>(size > LOG_EXCERPT_BYTES ? size - LOG_EXCERPT_BYTES : 0));
        excerpt << log.rdbuf();
    }
    m_uploadPath = sessionDir;
    m_retryAfter = RETRY_AFTER_REJECTED;
}

void Uploader::zipUploadPath()
{
    const fs::path zipPath = FileNames::archivePathFor(m_uploadPath);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Zipping " << logQuoted(m_uploadPath) << " into " << logQuoted(zipPath);
    if (fs::exists(zipPath))
        throw Compress::ZipExc("Destination zip " + logQuoted(zipPath) +
                               " already exists. Possible temporary name colusion. Failing current attempt");
    // Written under a name the service ignores, renamed only once complete and closed: a crash
    // leaves at most a partial archive, which the next start removes.
    const fs::path partial = FileNames::partialArchivePath(zipPath);
    try {
        const std::vector<ItemEntry> listed = listForReading(ListDepth::TopLevel);
        const bool folder = listed.front().type == EntryType::Folder;
        for (const ItemEntry& entry : listed)
            if (!entry.sendable() && !(folder && entry.relative.empty()))
                leaveOut(entry);
        Compress::Zip zip(partial, -1);
        // A stop must not wait for a large folder to be packed: the archive is dropped and made
        // again by the next attempt.
        const auto goOn = [&host = m_host] { return host.running(); };
        const bool whole = folder ? zip.addListedFiles(m_uploadPath, listed, "", goOn)
                                  : zip.addFile(m_uploadPath.filename().string(), ItemFile::open(m_uploadPath, listed.front()), goOn);
        if (!whole)
            throw Compress::ZipExc("Zipping " + logQuoted(m_uploadPath) + " stopped: the service is stopping");
        zip.close(); // only now is the archive known to be whole
        fs::rename(partial, zipPath);
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(partial, ec);
        if (ec)
            Log::line(LogPriority::Warning) << "Uploader failed to cleanup after error the zip " << logQuoted(partial) << ". "
                                            << ec.message();
        throw;
    }
    const fs::path zipped = m_uploadPath;
    m_uploadPath = zipPath;
    m_itemPath = zipPath;
    std::error_code ec;
    fs::remove_all(zipped, ec);
    if (ec)
        Log::line(LogPriority::Error) << "Uploader failed to cleanup original item " << logQuoted(zipped)
                                      << " that is now zipped into " << logQuoted(zipPath)
                                      << ". Duplicate content upload (zipped and not zipped) quite possible! "
                                      << ec.message();
}
