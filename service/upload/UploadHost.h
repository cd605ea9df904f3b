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

// Why an item waits.
enum class WaitReason {
    Release,    // in Incoming, until it is filled and released
    Retry,      // after a failed attempt, move or disposal: the wait may be cut short on request
    ServerWait, // the server asked its upload to wait
    InAttempt,  // inside an attempt: a back-off, or a retry of closing its session
};

// Where an item is found: dropped into Incoming, or left in Outgoing by an earlier run.
enum class ItemFoundIn { Incoming, Outgoing };

class ItemOnDisk;

// The handle the service knows a scheduled item by, unique in the process.
using ItemHandle = std::uint64_t;

// What an upload item and its session ask of the run they belong to: whether it goes on, the
// settings, a session with the server, the server's orders, and mail.
class UploadRunI {
public:
    // A pause of this length (about 8.8 years) lasts until it is lifted.
    static constexpr std::uint32_t UNLIMITED_PAUSE_SECS = 276'825'600;

    virtual ~UploadRunI() = default;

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
    // when saved. The edit returns false when it changes nothing. A change that would delete
    // what the service keeps is not saved, and `refusal` says what it would delete.
    virtual bool saveSettingsChange(const SettingsEdit& edit, std::string& refusal) = 0;

    // Mails the body to the configured recipient (of `settings`, else of the current settings);
    // failures are logged, never thrown.
    virtual void notify(const std::string& body, const Settings* settings = nullptr) const = 0;
    // Mails what became of an item; mails of one kind that come fast are grouped (a kind is the
    // body's first words, as "Rejected upload").
    virtual void notifyAboutItem(const std::string& kind, const std::string& body) const = 0;
    // False, pausing the service with the reason, while Incoming is shared with other users and
    // the kernel does not protect links: nothing may be taken from it then.
    virtual bool incomingMayBeTaken() = 0;
    // The server's configuration was saved: the service takes it up once this run ends.
    virtual void serverReconfigured() = 0;
    // The server paused the service for `secs` seconds; the pause ends after them.
    virtual void serverPaused(std::uint32_t secs) = 0;

    // A session for the item known by `item`, which is (or is soon) `onDisk` in Outgoing.
    virtual std::unique_ptr<UploadSessionI> makeSession(ItemOnDisk& onDisk, ItemHandle item,
                                                        UploadProgress progress) = 0;
};

// What an upload item and its session report of the item known by `item`, for clients and the
// metrics: why it failed last, when it is tried next (nullopt while it is being worked on) and why
// it waits, how it ended, and that it is no longer scheduled.
class UploadReportsI {
public:
    virtual ~UploadReportsI() = default;

    virtual void uploadFailed(ItemHandle item, UploadFailure kind, const std::string& error) = 0;
    virtual void uploadWaits(ItemHandle item, std::optional<std::chrono::system_clock::time_point> nextAttempt,
                             WaitReason why) = 0;
    // How many entries of the item's folder the current attempt leaves out (empty files, links).
    virtual void uploadLeftOut(ItemHandle item, std::size_t entries) = 0;
    virtual void uploadVerified(std::uint64_t bytes) = 0;
    virtual void uploadRejected() = 0;
    virtual void unscheduleItem(ItemHandle item) = 0;
};

using UploadSessionFactory = std::function<std::unique_ptr<UploadSessionI>(
    ItemOnDisk& onDisk, UploadRunI& run, UploadReportsI& reports, ItemHandle item, UploadProgress progress)>;
