#pragma once

#include "common/settings/Settings.h"
#include "foundation/Subscription.h"
#include "service/upload/UploadSession.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What went wrong on an item's way, as operators see it counted.
enum class UploadFailure {
    Move,         // the item could not be moved to Outgoing (a full or read-only disk)
    Session,      // no upload session: the server refused one, or could not be reached
    Transfer,     // a file did not go up (each failed PUT counts, also one retried at once)
    Verification, // the server's list of names, sizes and digests did not match ours
    ServerWait,   // the server stopped the upload and asked to try again later
    Disposal,     // an uploaded or rejected item could not be backed up or deleted
    Abandoned,    // the item was given up: never released, or an unexpected error
};

// Where an item is found: dropped into Incoming, or left in Outgoing by an earlier run.
enum class ItemFoundIn { Incoming, Outgoing };

// What an upload item and its session need from the service: whether the run goes on, the
// settings, mail, the server's orders, and the bookkeeping of scheduled items.
class UploadHostI {
public:
    // A pause of this length (about 8.8 years) lasts until it is lifted.
    static constexpr std::uint32_t UNLIMITED_PAUSE_SECS = 276'825'600;

    virtual ~UploadHostI() = default;

    // The current run goes on; every state change drops it.
    virtual bool running() const = 0;
    // Transfers may go on: the run goes on, or the service only takes a new configuration (the
    // session that received it completes).
    virtual bool transfersMayContinue() const = 0;
    // The listener is told once when the run's flag drops; see Config::subscribe.
    [[nodiscard]] virtual Subscription subscribeRunningChange(std::function<void()> listener) = 0;
    // The run's settings: replaced only between runs, while no upload item is alive.
    virtual const Settings& settings() const = 0;
    // Applies a change to the latest settings (never to the run's copy) and saves them; true
    // when saved. The edit returns false when it changes nothing.
    virtual bool saveSettingsChange(const SettingsEdit& edit) = 0;

    // Mails the body to the configured recipient (of `settings`, else of the current settings);
    // failures are logged, never thrown.
    virtual void notify(const std::string& body, const Settings* settings = nullptr) const = 0;
    // The server's configuration was saved: the service takes it up once this run ends.
    virtual void serverReconfigured() = 0;
    // The server paused the service for `secs` seconds; the pause ends after them.
    virtual void serverPaused(std::uint32_t secs) = 0;

    virtual std::unique_ptr<UploadSessionI> makeSession(const std::filesystem::path& outPath, UploadProgress progress) = 0;
    virtual void unscheduleItem(const std::filesystem::path& path, const UploadProgress& progress) = 0;
    // Deletes expired backups; `justKept` is an item just moved into Backup or Rejected, or empty.
    virtual void purgeExpiredBackups(const std::filesystem::path& justKept) const = 0;

    // What clients and the metrics are told of the item `progress` belongs to: why it failed
    // last, when it is tried next (nullopt while it is being worked on), and how it ended.
    virtual void uploadFailed(const UploadProgress& progress, UploadFailure kind, const std::string& error) = 0;
    virtual void uploadWaits(const UploadProgress& progress,
                             std::optional<std::chrono::system_clock::time_point> nextAttempt) = 0;
    virtual void uploadVerified(std::uint64_t bytes) = 0;
    virtual void uploadRejected() = 0;
};

using UploadSessionFactory =
    std::function<std::unique_ptr<UploadSessionI>(const std::filesystem::path& outPath, UploadHostI& host, UploadProgress progress)>;
