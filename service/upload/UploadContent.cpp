// What goes up for an item: the item as it is, its archive where folders are zipped, or (when it
// holds a type the server does not take) a session folder of its own with the end of the log.
#include "service/upload/Uploader.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Text.h"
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
    const fs::path offending = s.checkPathForAcceptedExts(m_onDisk.path());
    bool zipAllowed = false;
    if (offending.empty()) {
        zipAllowed = s.canZip(m_onDisk.path());
    } else {
        moveIntoSessionFolder(offending);
    }
    if (!zipAllowed)
        return;
    std::uint32_t files = 1;
    if (fs::is_directory(m_onDisk.path())) {
        files = 0;
        // Only regular files count and go into an archive: never what a link points at.
        for (const fs::directory_entry& entry : fs::directory_iterator(m_onDisk.path()))
            files += entry.symlink_status().type() == fs::file_type::regular ? 1 : 0;
    }
    if (files >= s.minFileCountToZip())
        zipUploadPath();
}

void Uploader::moveIntoSessionFolder(const fs::path& offending)
{
    if (fs::is_directory(m_onDisk.path())) {
        std::string names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_onDisk.path()))
            names += logQuoted(entry.path().filename()) + "; ";
        Log::line(LogPriority::Error) << "Upload session " << m_sessionId
                                      << " contains invalid item : " << logQuoted(offending) << ". Session file(s) "
                                      << names << " will not be uploaded!";
    } else {
        Log::line(LogPriority::Error) << "Upload session " << m_sessionId
                                      << " contains invalid item : " << logQuoted(offending)
                                      << " which will not be uploaded!";
    }
    const fs::path sessionDir = SessionFolders::moveInto(settings().outgoingDir(), m_sessionId, m_onDisk.path());
    m_onDisk.movedTo(sessionDir);

    // The server's people see why the item was refused: the end of our log goes with it.
    const fs::path logPath = Log::getLogFilePath();
    const fs::path excerptPath = sessionDir / SessionFolders::excerptName(m_sessionId);
    DiskSteps::step("write the log excerpt into the session folder");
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
    m_retryOrder = RetryOrder::rejected();
}

void Uploader::zipUploadPath()
{
    const auto list = [this] {
        std::vector<ItemEntry> listed = listForReading(ListDepth::TopLevel);
        const bool folder = listed.front().type == EntryType::Folder;
        for (const ItemEntry& entry : listed)
            if (!entry.sendable() && !(folder && entry.relative.empty()))
                leaveOut(entry);
        return listed;
    };
    // A stop must not wait for a large folder to be packed: the archive is dropped and made
    // again by the next attempt.
    m_onDisk.packIntoArchive(list, [&host = m_host] { return host.running(); });
}
