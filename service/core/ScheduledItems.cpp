/*
 * Keeps the scheduled upload items, and what was counted since the start, under one mutex, and
 * turns both into what clients and monitoring are shown. Upload threads report through the
 * UploadReportsI overrides, which update an item's entry by its handle (a handle no longer
 * scheduled is ignored) or update the counts. add and unscheduleItem keep m_items and the path
 * index m_handlesByPath in step. Each change that figures() reports ends in m_metrics.changed(),
 * called only after the lock is released, because the metrics text is built by figures(), which
 * takes the same mutex.
 */
#include "service/core/ScheduledItems.h"

#include "foundation/platform/Text.h"
#include "service/upload/UploadThreadFunc.h"

#include <algorithm>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The failure kinds as metrics label them; every kind is listed, also at 0.
constexpr std::pair<UploadFailure, const char*> FAILURE_LABELS[] = {{UploadFailure::Move, "move"},
                                                                    {UploadFailure::Session, "session"},
                                                                    {UploadFailure::Transfer, "transfer"},
                                                                    {UploadFailure::Verification, "verification"},
                                                                    {UploadFailure::ServerWait, "server_wait"},
                                                                    {UploadFailure::Disposal, "disposal"},
                                                                    {UploadFailure::Abandoned, "abandoned"}};

// These are whole seconds; duration_cast truncates, so a time 1.9 s past a second counts as that
// second.
std::int64_t secondsSince1970(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The process's start, which clients show as the service's uptime.
const std::int64_t g_processStarted = secondsSince1970(std::chrono::system_clock::now());

// What of an item's last error clients are shown (a server's answer may be long).
constexpr std::size_t LAST_ERROR_BYTES = 1'024;

// An item's name as clients are shown it: JSON carries UTF-8 only, so another encoding is escaped.
std::string shownName(const fs::path& path)
{
    const std::string name = path.filename().string();
    // A name that is not UTF-8 is escaped, and retryNow matches on this shown form, so a client
    // must ask for the escaped name.
    return isUtf8(name) ? name : escapeControls(name);
}

} // namespace

ScheduledItems::ScheduledItems(const BandwidthLimiter& bandwidth, std::function<void(ServiceFigures&)> stateFigures)
    : m_bandwidth(bandwidth), m_stateFigures(std::move(stateFigures))
{
}

// The entry starts with no error, no next attempt and waitsFor Release. The path index is a
// multimap because several scheduled items may share a path. The item is held only as a weak_ptr,
// so an item whose thread object is gone is simply not woken.
void ScheduledItems::add(const std::shared_ptr<UploadThreadFunc>& item)
{
    {
        std::lock_guard lock(m_mutex);
        m_items.emplace(item->handle(),
                        Scheduled{item->path(), item->progress(), {}, {}, WaitReason::Release, 0, item});
        m_handlesByPath.emplace(item->path(), item->handle());
    }
    m_metrics.changed();
}

bool ScheduledItems::pendingAt(const fs::path& path) const
{
    std::lock_guard lock(m_mutex);
    const auto [first, last] = m_handlesByPath.equal_range(path);
    // Pending means progress is still 0, and one such item at the path is enough. add and
    // unscheduleItem insert into and erase from both maps together, which at() relies on.
    return std::any_of(first, last, [&](const auto& byPath) { return *m_items.at(byPath.second).progress == 0; });
}

void ScheduledItems::lookAgainAt(const fs::path& path) const
{
    // Woken outside the lock, where an item may also be let go.
    std::vector<std::shared_ptr<UploadThreadFunc>> waiting;
    {
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_handlesByPath.equal_range(path);
        for (auto it = first; it != last; ++it) {
            const Scheduled& scheduled = m_items.at(it->second);
            // Only live items still at progress 0 are woken; one that has started its upload, or
            // whose object is gone, is skipped.
            if (auto item = scheduled.item.lock(); item && *scheduled.progress == 0)
                waiting.push_back(std::move(item));
        }
    }
    for (const auto& item : waiting)
        item->lookAgain();
}

Ipc::Retry::Report ScheduledItems::retryNow(const std::vector<std::string>& names) const
{
    using NotRetried = Ipc::Retry::NotRetried;
    // Duplicate names in the request collapse into one. An empty request selects every item, so it
    // never reports Unknown.
    const std::set<std::string> asked(names.begin(), names.end());
    std::set<std::string> found;
    Ipc::Retry::Report report;
    // The name lists stop at Ipc::Retry::MAX_NAMES entries but the counts keep going, so retried
    // and notRetried may exceed the lengths of the lists.
    const auto skip = [&report](const std::string& name, NotRetried why) {
        if (report.notRetriedItems.size() < Ipc::Retry::MAX_NAMES)
            report.notRetriedItems.push_back({name, why});
        ++report.notRetried;
    };
    // Woken outside the lock, where an item may also be let go.
    std::vector<std::shared_ptr<UploadThreadFunc>> waking;
    {
        std::lock_guard lock(m_mutex);
        // Several items with the same shown name are each judged and counted on their own.
        for (const auto& [handle, scheduled] : m_items) {
            const std::string name = shownName(scheduled.path);
            if (!asked.empty() && !asked.contains(name))
                continue;
            found.insert(name);
            const std::shared_ptr<UploadThreadFunc> item = scheduled.item.lock();
            // The checks run in order. An item that is gone, has no next attempt or is in an
            // attempt counts as Uploading; Release and ServerWait are their own reasons; any other
            // wait is retried. For example, an item waiting for Release with a next attempt set
            // reports NotReleased.
            if (!item || !scheduled.nextAttempt || scheduled.waitsFor == WaitReason::InAttempt) {
                skip(name, NotRetried::Uploading);
            } else if (scheduled.waitsFor == WaitReason::Release) {
                skip(name, NotRetried::NotReleased);
            } else if (scheduled.waitsFor == WaitReason::ServerWait) {
                skip(name, NotRetried::ServerWait);
            } else {
                if (report.retriedNames.size() < Ipc::Retry::MAX_NAMES)
                    report.retriedNames.push_back(name);
                ++report.retried;
                waking.push_back(item);
            }
        }
    }
    // Names that matched no item are reported as Unknown after the scan, under the same MAX_NAMES
    // cap on the list.
    for (const std::string& name : asked)
        if (!found.contains(name))
            skip(name, NotRetried::Unknown);
    for (const auto& item : waking)
        item->retryNow();
    return report;
}

unsigned ScheduledItems::count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<unsigned>(m_items.size());
}

// An unknown handle changes nothing but still signals the metrics. Only the index entry with this
// handle is erased, so other items at the same path stay indexed.
void ScheduledItems::unscheduleItem(ItemHandle item)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto scheduled = m_items.find(item); scheduled != m_items.end()) {
            const auto [first, last] = m_handlesByPath.equal_range(scheduled->second.path);
            m_handlesByPath.erase(std::find_if(first, last, [&](const auto& byPath) { return byPath.second == item; }));
            m_items.erase(scheduled);
        }
    }
    m_metrics.changed();
}

// The failure is counted even when the handle is no longer scheduled. The error text is kept only
// for a scheduled item, cut to LAST_ERROR_BYTES.
void ScheduledItems::uploadFailed(ItemHandle item, UploadFailure kind, const std::string& error)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.failures[kind];
        if (const auto scheduled = m_items.find(item); scheduled != m_items.end())
            scheduled->second.lastError = cutUtf8(error, LAST_ERROR_BYTES);
    }
    m_metrics.changed();
}

// There is no metrics signal here: leftOut, nextAttempt and waitsFor show only in the upload list
// and retryNow, not in figures().
void ScheduledItems::uploadLeftOut(ItemHandle item, std::size_t entries)
{
    std::lock_guard lock(m_mutex);
    if (const auto scheduled = m_items.find(item); scheduled != m_items.end())
        scheduled->second.leftOut = entries;
}

void ScheduledItems::uploadWaits(ItemHandle item, std::optional<std::chrono::system_clock::time_point> nextAttempt,
                                 WaitReason why)
{
    // As with uploadLeftOut, nothing that figures() reports changes here, so the metrics are not
    // signalled.
    std::lock_guard lock(m_mutex);
    if (const auto scheduled = m_items.find(item); scheduled != m_items.end()) {
        scheduled->second.nextAttempt = nextAttempt;
        scheduled->second.waitsFor = why;
    }
}

void ScheduledItems::uploadVerified(std::uint64_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.documents;
        m_counts.bytes += bytes;
        // lastSuccess is the time of this call, in seconds since 1970.
        m_counts.lastSuccess = secondsSince1970(std::chrono::system_clock::now());
    }
    m_metrics.changed();
}

void ScheduledItems::uploadRejected()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.rejected;
    }
    m_metrics.changed();
}

ServiceFigures ScheduledItems::figures() const
{
    ServiceFigures f;
    // The state callback and the bandwidth limiter are read before m_mutex is taken, so neither of
    // them runs under it. An unlimited bandwidth leaves bandwidthLimit unset.
    m_stateFigures(f);
    if (const std::uint64_t limit = m_bandwidth.inForce().bytesPerSec; limit != Bandwidth::UNLIMITED)
        f.bandwidthLimit = limit;
    std::lock_guard lock(m_mutex);
    f.documentsUploaded = m_counts.documents;
    f.bytesUploaded = m_counts.bytes;
    f.rejectedItems = m_counts.rejected;
    // Every label gets a value, with 0 for a kind never counted; two Transfer failures give
    // transfer 2 and every other label 0.
    for (const auto& [kind, label] : FAILURE_LABELS) {
        const auto counted = m_counts.failures.find(kind);
        f.failures[label] = counted == m_counts.failures.end() ? 0 : counted->second;
    }
    f.lastSuccess = m_counts.lastSuccess;
    // This counts every scheduled item, whether it is waiting or uploading.
    f.currentUploads = m_items.size();
    return f;
}

Ipc::ServiceTotals ScheduledItems::totals() const
{
    Ipc::ServiceTotals t;
    t.version = CVZ_VERSION_TEXT;
    t.started = g_processStarted;
    if (const Bandwidth::InForce bandwidth = m_bandwidth.inForce(); bandwidth.bytesPerSec != Bandwidth::UNLIMITED) {
        // The limit is unsigned, so it is clamped to INT64_MAX to keep the signed field from
        // turning negative. bandwidthUntil is set only while a limit is in force.
        t.bandwidthLimit = static_cast<std::int64_t>(std::min<std::uint64_t>(bandwidth.bytesPerSec, INT64_MAX));
        if (bandwidth.until)
            t.bandwidthUntil = secondsSince1970(*bandwidth.until);
    }
    std::lock_guard lock(m_mutex);
    t.documents = m_counts.documents;
    t.bytes = m_counts.bytes;
    t.lastSuccess = m_counts.lastSuccess;
    return t;
}

void ScheduledItems::reportUploads(json::Object& response) const
{
    json::Array uploads;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [handle, item] : m_items) {
            // progress is read once, so the status shown is consistent. 0 shows as Upload Pending;
            // any other value is divided by 10 in integers, so 455 shows as 45% Uploaded.
            const std::int32_t value = *item.progress;
            json::Object entry;
            entry.set("name", shownName(item.path));
            entry.set("sts", value == 0 ? std::string("Upload Pending") : std::to_string(value / 10) + "% Uploaded");
            // The stored error may still not be UTF-8, so it is escaped like a name before it goes
            // into the JSON.
            if (!item.lastError.empty())
                entry.set(Ipc::UPLOAD_LAST_ERROR,
                          isUtf8(item.lastError) ? item.lastError : escapeControls(item.lastError));
            // Optional fields appear only when set: leftOut when nonzero, and nextAttempt as
            // seconds since 1970.
            if (item.leftOut)
                entry.set(Ipc::UPLOAD_LEFT_OUT, static_cast<long long>(item.leftOut));
            if (item.nextAttempt)
                entry.set(Ipc::UPLOAD_NEXT_ATTEMPT, static_cast<long long>(secondsSince1970(*item.nextAttempt)));
            uploads.append(entry);
        }
    }
    // The array is built under the lock and attached to the response after it is released.
    response.set("vals", uploads);
}
