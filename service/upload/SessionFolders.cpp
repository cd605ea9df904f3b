/*
 * Moves an item into a fresh folder named after the server's session id, inside the ".sessions"
 * folder of Outgoing, and at the start of a run sorts out the session folders earlier runs left
 * there. moveInto makes both folders, refuses an id whose folder is already there or whose excerpt
 * name equals the item's, then renames the item in. recover skips marks and leaves non-folders in
 * place. It returns the marked folders and puts the contents of the others back into Outgoing,
 * removing a folder only once all of it went back.
 */
#include "service/upload/SessionFolders.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskEntries.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Text.h"
#include "service/upload/UploadedMark.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace SessionFolders {

namespace {

// Puts what a session folder left by an earlier run holds back into Outgoing; true when nothing
// of the item is left in it.
bool putBack(const fs::path& folder, const fs::path& outgoing)
{
    // The excerpt is the service's log tail, not the item, so it stays behind; for session "abc"
    // it is "abc.log".
    const std::string excerpt = excerptName(folder.filename().string());
    bool allBack = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        if (name == excerpt)
            continue;
        const fs::path back = outgoing / name;
        // A failed rename leaves that entry in the folder and the loop goes on with the rest. The
        // false result then keeps recover from removing the folder.
        if (const std::error_code ec = renameWithoutReplacing(entry.path(), back)) {
            Log::line(LogPriority::Warning)
                << "Cannot put " << logQuoted(entry.path()) << " back to " << logQuoted(back)
                << " after its session ended with the service. " << ec.message();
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
    // Checked before anything is made, so this throw leaves the disk as it was: session "x" with
    // item "x.log" is refused.
    if (excerptName(sessionId) == item.filename().string())
        throw std::runtime_error("The server's session id " + logQuoted(sessionId) +
                                 " would give the log excerpt the name of the item: a server error");
    const fs::path sessions = sessionsFolder(outgoing);
    // file_exists is fine for the shared folder: every session after the first finds it there.
    if (const std::error_code ec = makePrivateFolder(sessions); ec && ec != std::errc::file_exists)
        throw std::runtime_error("Cannot make the folder of the upload sessions " + logQuoted(sessions) + ": " +
                                 ec.message());
    const fs::path folder = sessions / sessionId;
    DiskSteps::step("make the session folder");
    // Never a folder that is there already: it may hold what another session put there.
    if (const std::error_code ec = makePrivateFolder(folder)) {
        // Here file_exists means the id was used before, and nothing is moved.
        if (ec == std::errc::file_exists)
            throw std::runtime_error("The server's session id " + logQuoted(sessionId) +
                                     " names a session folder that is there already: a server error");
        throw std::runtime_error("Cannot make the session folder " + logQuoted(folder) + ": " + ec.message());
    }
    const fs::path moved = folder / item.filename();
    DiskSteps::step("move the item into its session folder");
    // On failure the new, still empty folder is removed, ignoring errors, so no stray session
    // folder is left for recover.
    if (const std::error_code ec = renameWithoutReplacing(item, moved)) {
        std::error_code ignored;
        fs::remove(folder, ignored);
        throw std::runtime_error("Cannot move " + logQuoted(item) + " into its session folder: " + ec.message());
    }
    // The session folder, not the item's new path, is returned.
    return folder;
}

std::vector<fs::path> recover(const fs::path& outgoing)
{
    std::vector<fs::path> done;
    const fs::path sessions = sessionsFolder(outgoing);
    std::error_code ec;
    // symlink_status keeps a link named ".sessions" from being followed; a missing folder or a
    // status error leaves nothing to recover, and the result is empty.
    if (!fs::is_directory(fs::symlink_status(sessions, ec)))
        return done;
    for (const fs::directory_entry& entry : fs::directory_iterator(sessions)) {
        const fs::path folder = entry.path();
        // Mark entries lie among the session folders and are skipped without a word.
        if (UploadedMark::isMark(folder)) {
            continue;
        } else if (!fs::is_directory(entry.symlink_status())) {
            Log::line(LogPriority::Warning) << "Leaving " << logQuoted(folder) << " alone: it is no session folder";
        } else if (UploadedMark::read(folder)) {
            // A marked folder goes back whole, item and excerpt, for the caller to dispose of.
            done.push_back(folder);
        } else if (putBack(folder, outgoing)) {
            // The excerpt goes first, then the folder. Errors are ignored: a folder left non-empty
            // simply stays and is tried again at the next start.
            fs::remove(folder / excerptName(folder.filename().string()), ec);
            fs::remove(folder, ec);
        }
    }
    return done;
}

} // namespace SessionFolders
