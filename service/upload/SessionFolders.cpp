#include "service/upload/SessionFolders.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Platform.h"
#include "service/upload/UploadedMark.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace SessionFolders {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Puts what a session folder left by an earlier run holds back into Outgoing; true when nothing
// of the item is left in it.
bool putBack(const fs::path& folder, const fs::path& outgoing)
{
    const std::string excerpt = excerptName(folder.filename().string());
    bool allBack = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        if (name == excerpt)
            continue;
        const fs::path back = outgoing / name;
        if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, back.c_str(), RENAME_NOREPLACE) != 0) {
            Log::line(LogPriority::Warning)
                << "Cannot put " << logQuoted(entry.path()) << " back to " << logQuoted(back)
                << " after its session ended with the service. " << lastError().message();
            allBack = false;
            continue;
        }
        Log::line(LogPriority::Notice) << "Put " << logQuoted(back) << " back into Outgoing: its session "
                                       << logQuoted(folder.filename()) << " ended with the service";
    }
    return allBack;
}

} // namespace

fs::path sessionsFolder(const fs::path& outgoing) { return outgoing / ".sessions"; }

std::string excerptName(const std::string& sessionId) { return sessionId + ".log"; }

fs::path moveInto(const fs::path& outgoing, const std::string& sessionId, const fs::path& item)
{
    if (excerptName(sessionId) == item.filename().string())
        throw std::runtime_error("The server's session id " + logQuoted(sessionId) +
                                 " would give the log excerpt the name of the item: a server error");
    const fs::path sessions = sessionsFolder(outgoing);
    if (::mkdir(sessions.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot make the folder of the upload sessions " + logQuoted(sessions) + ": " +
                                 lastError().message());
    const fs::path folder = sessions / sessionId;
    DiskSteps::step("make the session folder");
    // Never a folder that is there already: it may hold what another session put there.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0) {
        if (errno == EEXIST)
            throw std::runtime_error("The server's session id " + logQuoted(sessionId) +
                                     " names a session folder that is there already: a server error");
        throw std::runtime_error("Cannot make the session folder " + logQuoted(folder) + ": " + lastError().message());
    }
    const fs::path moved = folder / item.filename();
    DiskSteps::step("move the item into its session folder");
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
        const std::string error = lastError().message();
        ::rmdir(folder.c_str());
        throw std::runtime_error("Cannot move " + logQuoted(item) + " into its session folder: " + error);
    }
    return folder;
}

std::vector<fs::path> recover(const fs::path& outgoing)
{
    std::vector<fs::path> done;
    const fs::path sessions = sessionsFolder(outgoing);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(sessions, ec)))
        return done;
    for (const fs::directory_entry& entry : fs::directory_iterator(sessions)) {
        const fs::path folder = entry.path();
        if (UploadedMark::isMark(folder)) {
            continue;
        } else if (!fs::is_directory(entry.symlink_status())) {
            Log::line(LogPriority::Warning) << "Leaving " << logQuoted(folder) << " alone: it is no session folder";
        } else if (UploadedMark::read(folder)) {
            done.push_back(folder);
        } else if (putBack(folder, outgoing)) {
            fs::remove(folder / excerptName(folder.filename().string()), ec);
            fs::remove(folder, ec);
        }
    }
    return done;
}

} // namespace SessionFolders
