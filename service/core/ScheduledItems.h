#pragma once

#include "common/commands/Commands.h"
#include "common/commands/ServiceStatus.h"
#include "foundation/NoCopy.h"
#include "foundation/json/Json.h"
#include "service/core/BandwidthLimiter.h"
#include "service/core/MetricsFile.h"
#include "service/upload/UploadHost.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class UploadThreadFunc;

// The upload items scheduled now, each known by its handle, and what was counted of every item
// since the service started: the totals and uploads clients are shown, the figures fleet
// monitoring sees, and the metrics file that carries them.
class ScheduledItems : public UploadReportsI, NoCopyAssignMove {
public:
    // `stateFigures` fills in what the service adds to the figures: its run, its pause and its folders.
    ScheduledItems(const BandwidthLimiter& bandwidth, std::function<void(ServiceFigures&)> stateFigures);

    // Known by its handle until it is unscheduled.
    void add(const std::shared_ptr<UploadThreadFunc>& item);
    // An item of `path` is scheduled and has not left Incoming yet.
    bool pendingAt(const std::filesystem::path& path) const;
    // The path changed in Incoming: an item of it waiting there to be released looks again now.
    void lookAgainAt(const std::filesystem::path& path) const;
    unsigned count() const;
    // The items of `names` (as the list of uploads shows them; none: every item) that wait after
    // a failed attempt, move or disposal are tried again now; the report says which were, and of
    // the others asked for why not.
    Ipc::Retry::Report retryNow(const std::vector<std::string>& names) const;

    Ipc::ServiceTotals totals() const;
    // Adds the uploads being worked on or waiting to the response.
    void reportUploads(json::Object& response) const;
    ServiceFigures figures() const;
    // Written with the figures; told of every change of the service's state too.
    MetricsFile& metrics() { return m_metrics; }

    void uploadFailed(ItemHandle item, UploadFailure kind, const std::string& error) override;
    void uploadWaits(ItemHandle item, std::optional<std::chrono::system_clock::time_point> nextAttempt,
                     WaitReason why) override;
    void uploadLeftOut(ItemHandle item, std::size_t entries) override;
    void uploadVerified(std::uint64_t bytes) override;
    void uploadRejected() override;
    void unscheduleItem(ItemHandle item) override;

private:
    struct PathHash {
        std::size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
    };
    // A scheduled item as clients see it beside its progress.
    struct Scheduled {
        std::filesystem::path path;
        UploadProgress progress;
        std::string lastError;
        std::optional<std::chrono::system_clock::time_point> nextAttempt;
        WaitReason waitsFor = WaitReason::Release; // while nextAttempt is set
        std::size_t leftOut = 0;
        std::weak_ptr<UploadThreadFunc> item; // woken when its writer closes it
    };
    // Counted since the service started.
    struct Counts {
        std::uint64_t documents = 0;
        std::uint64_t bytes = 0;
        std::uint64_t rejected = 0;
        std::map<UploadFailure, std::uint64_t> failures;
        std::int64_t lastSuccess = 0;
    };

    const BandwidthLimiter& m_bandwidth;
    const std::function<void(ServiceFigures&)> m_stateFigures;
    mutable std::mutex m_mutex;              // guards the three below
    std::map<ItemHandle, Scheduled> m_items; // in the order they were scheduled
    std::unordered_multimap<std::filesystem::path, ItemHandle, PathHash> m_handlesByPath;
    Counts m_counts;
    MetricsFile m_metrics{[this] { return metricsText(figures()); }}; // last: its thread ends first
};
