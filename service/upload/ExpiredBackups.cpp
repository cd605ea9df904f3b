#include "service/upload/ExpiredBackups.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace {

using Time = std::chrono::system_clock::time_point;

// When an entry kept at `kept` expires.
Time expiryOf(Time kept, Time::duration expiry) { return kept > Time::max() - expiry ? Time::max() : kept + expiry; }

} // namespace

void ExpiredBackups::listAgain()
{
    std::lock_guard lock(m_mutex);
    m_nextExpiry = Time::min();
}

void ExpiredBackups::purge(const Settings& s, const fs::path& justKept)
{
    if (s.backupExpireSecs() == Settings::BACKUP_NO_EXPIRE)
        return;
    const Time::duration expiry = std::chrono::seconds(s.backupExpireSecs());
    // A failed removal is tried again this much later, not at every item.
    constexpr Time::duration RETRY_FAILED_REMOVAL = std::chrono::minutes(1);
    std::lock_guard lock(m_mutex);
    if (!justKept.empty()) {
        if (const std::optional<Time> kept = FileMoves::keptSince(justKept))
            m_nextExpiry = std::min(m_nextExpiry, expiryOf(*kept, expiry));
    }
    const Time now = Time::clock::now();
    if (now < m_nextExpiry)
        return;
    Time next = Time::max();
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            // By when it was kept: a modification time is its dropper's to choose (1970, or 2100).
            const std::optional<Time> kept = FileMoves::keptSince(entry.path());
            // The rejected folder lives inside the backup folder and expires on its own terms.
            if (!kept || entry.path() == s.rejectedDir())
                continue;
            const Time expires = expiryOf(*kept, expiry);
            if (expires >= now) {
                next = std::min(next, expires);
                continue;
            }
            Log::line(LogPriority::Notice) << "Deleting expired backup item " << logQuoted(entry.path());
            // Through descriptors: a name in the folder is never followed.
            DiskSteps::step("delete an expired backup");
            std::error_code entryError;
            FileMoves::removeTree(entry.path(), entryError);
            if (entryError) {
                Log::line(LogPriority::Warning) << "Failed to delete expired backup item " << logQuoted(entry.path())
                                                << ". Error: " << entryError.message();
                next = std::min(next, now + RETRY_FAILED_REMOVAL);
            }
        }
    }
    m_nextExpiry = next;
}
