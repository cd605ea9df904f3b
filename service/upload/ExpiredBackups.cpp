#include "service/upload/ExpiredBackups.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/Text.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

using Time = std::chrono::system_clock::time_point;

// A failed removal is tried again this much later, not at every item.
constexpr Time::duration RETRY_FAILED_REMOVAL = std::chrono::minutes(1);

// When an entry kept at `kept` expires.
Time expiryOf(Time kept, Time::duration expiry) { return kept > Time::max() - expiry ? Time::max() : kept + expiry; }

} // namespace

void ExpiredBackups::listAgain()
{
    std::lock_guard work(m_workMutex);
    m_due.clear();
    std::lock_guard lock(m_listMutex);
    m_listAgainAt = Time::min();
}

void ExpiredBackups::listBy(Time when)
{
    std::lock_guard lock(m_listMutex);
    m_listAgainAt = std::min(m_listAgainAt, when);
}

void ExpiredBackups::purge(const Settings& s, const fs::path& justKept)
{
    if (s.backupExpireSecs() == Settings::BACKUP_NO_EXPIRE)
        return;
    const Time::duration expiry = std::chrono::seconds(s.backupExpireSecs());
    if (!justKept.empty()) {
        if (const std::optional<Time> kept = FileMoves::keptSince(justKept))
            listBy(expiryOf(*kept, expiry));
    }
    // The purge at work deletes what is due; this item's disposal does not wait for it.
    std::unique_lock work(m_workMutex, std::try_to_lock);
    if (!work)
        return;
    const Time now = Time::clock::now();
    deleteDue(now, expiry);
    {
        std::lock_guard lock(m_listMutex);
        if (now < m_listAgainAt)
            return;
        // An item kept while the folders are listed brings the next listing forward again.
        m_listAgainAt = Time::max();
    }
    list(s, now, expiry);
}

bool ExpiredBackups::remove(const fs::path& entry)
{
    Log::line(LogPriority::Notice) << "Deleting expired backup item " << logQuoted(entry);
    // Through descriptors: a name in the folder is never followed.
    DiskSteps::step("delete an expired backup");
    std::error_code ec;
    FileMoves::removeTree(entry, ec);
    if (!ec)
        return true;
    Log::line(LogPriority::Warning) << "Failed to delete expired backup item " << logQuoted(entry)
                                    << ". Error: " << ec.message();
    return false;
}

void ExpiredBackups::deleteDue(Time now, Time::duration expiry)
{
    while (!m_due.empty() && m_due.back().expires < now) {
        const fs::path entry = std::move(m_due.back().path);
        m_due.pop_back();
        // Looked at again: an entry taken away meanwhile is passed over, one put in its place
        // expires by its own time, which the next listing goes by.
        const std::optional<Time> kept = FileMoves::keptSince(entry);
        if (!kept)
            continue;
        const Time expires = expiryOf(*kept, expiry);
        if (expires >= now)
            listBy(expires);
        else if (!remove(entry))
            listBy(now + RETRY_FAILED_REMOVAL);
    }
}

void ExpiredBackups::list(const Settings& s, Time now, Time::duration expiry)
{
    const auto sooner = [](const Due& a, const Due& b) { return a.expires < b.expires; };
    // A heap of the entries that expire first: its front is the latest of them, the first to give way.
    std::vector<Due> due;
    std::size_t looked = 0;
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        if (!fs::exists(folder, ec))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            ++looked;
            // By when it was kept: a modification time is its dropper's to choose (1970, or 2100).
            const std::optional<Time> kept = FileMoves::keptSince(entry.path());
            // The rejected folder lives inside the backup folder and expires on its own terms.
            if (!kept || entry.path() == s.rejectedDir())
                continue;
            const Time expires = expiryOf(*kept, expiry);
            if (expires < now) {
                if (!remove(entry.path()))
                    listBy(now + RETRY_FAILED_REMOVAL);
                continue;
            }
            due.push_back({expires, entry.path()});
            std::push_heap(due.begin(), due.end(), sooner);
            if (due.size() > KEPT_DUE_ENTRIES) {
                std::pop_heap(due.begin(), due.end(), sooner);
                // Beyond what is kept: the folders are listed again when it is due.
                listBy(due.back().expires);
                due.pop_back();
            }
        }
    }
    // The earliest last, where deleteDue takes it from.
    std::sort_heap(due.begin(), due.end(), sooner);
    std::reverse(due.begin(), due.end());
    m_due = std::move(due);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Looked over " << looked << " kept entries for expiry; " << m_due.size()
                                      << " of them expire first";
}
