#include "service/upload/ExpiredBackups.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Platform.h"

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace {

using FileTime = fs::file_time_type;

// When an entry written at `written` expires, without overflowing for a far-future write time.
FileTime expiryOf(FileTime written, FileTime::duration expiry)
{
    return written > FileTime::max() - expiry ? FileTime::max() : written + expiry;
}

} // namespace

void ExpiredBackups::listAgain()
{
    std::lock_guard lock(m_mutex);
    m_nextExpiry = FileTime::min();
}

void ExpiredBackups::purge(const Settings& s, const fs::path& justKept)
{
    if (s.backupExpireSecs() == Settings::BACKUP_NO_EXPIRE)
        return;
    const FileTime::duration expiry = std::chrono::seconds(s.backupExpireSecs());
    // A failed removal is tried again this much later, not at every item.
    constexpr FileTime::duration RETRY_FAILED_REMOVAL = std::chrono::minutes(1);
    std::lock_guard lock(m_mutex);
    if (!justKept.empty()) {
        std::error_code ec;
        const FileTime written = fs::last_write_time(justKept, ec);
        if (!ec)
            m_nextExpiry = std::min(m_nextExpiry, expiryOf(written, expiry));
    }
    const FileTime now = FileTime::clock::now();
    if (now < m_nextExpiry)
        return;
    FileTime next = FileTime::max();
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            std::error_code entryError;
            const auto written = entry.last_write_time(entryError);
            // The rejected folder lives inside the backup folder and expires on its own terms.
            if (entryError || entry.path() == s.rejectedDir())
                continue;
            const FileTime expires = expiryOf(written, expiry);
            if (expires >= now) {
                next = std::min(next, expires);
                continue;
            }
            Log::line(LogPriority::Notice) << "Deleting expired backup item " << logQuoted(entry.path());
            // Through descriptors: a name in the folder is never followed.
            DiskSteps::step("delete an expired backup");
            Platform::removeTree(entry.path(), entryError);
            if (entryError) {
                Log::line(LogPriority::Warning) << "Failed to delete expired backup item " << logQuoted(entry.path())
                                                << ". Error: " << entryError.message();
                next = std::min(next, now + RETRY_FAILED_REMOVAL);
            }
        }
    }
    m_nextExpiry = next;
}
