#pragma once

#include "common/commands/Commands.h"
#include "common/commands/ServiceStatus.h"
#include "common/settings/Settings.h"
#include "foundation/json/Json.h"
#include "service/core/Config.h"
#include "service/core/SvcState.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the clients' listener may ask of the running service: its state and pauses, its
// settings and the uploads it works on. The service core implements it.
class SvcControlI {
public:
    // How a client's save is taken up.
    enum class Save {
        Applying,   // the service re-initialises with it now
        InForce,    // it holds at once and the run goes on (a new bandwidth limit alone)
        AfterPause, // the service is paused by an order; it takes the save when it resumes
        Declined,   // the edit refused it; nothing changed
        Refused,    // it would delete what the service keeps, which was not accepted; nothing changed
        NotSaved,   // the file could not be written; nothing changed
    };
    virtual ~SvcControlI() = default;

    // State requests; false when refused. A pause asked for here lasts until it is lifted.
    virtual bool changeState(SvcState requested) = 0;
    // Saves a change of the latest settings and has the service take it up. What it deletes
    // (deletionBy in Config.h) goes to *deleting when given, saved only when `deletion` accepts it.
    virtual Save saveSettings(const SettingsEdit& edit, Deletion deletion, std::string* deleting) = 0;
    // What came of an administrator's pause.
    enum class PauseOrder {
        Refused,   // the state does not permit it
        Kept,      // granted and stored: a restart keeps the service paused until it is resumed
        NotStored, // granted, but it could not be stored (the log says why): a restart ends it
    };
    // A pause (discarding the waiting items too, with `discard`) ordered by `by`, a client.
    virtual PauseOrder orderPause(bool discard, const std::string& by) = 0;
    // How many times the waiting items were discarded (a pause with delete-all) since the start.
    virtual std::uint64_t cleaningsDone() const = 0;
    // What the next discarding after `cleaningsDone` removed, once it is over; nothing when it is
    // not over within `within` or the service stops.
    virtual std::optional<Ipc::DiscardedItems> waitForCleaning(std::uint64_t cleaningsDone,
                                                               std::chrono::milliseconds within) const = 0;
    virtual SvcState state() const = 0;
    virtual bool paused() const = 0;
    // Why the service is paused; meaningful while paused() holds.
    virtual Ipc::PauseReason pauseReason() const = 0;
    // Its version, when it started, and what the server verified since.
    virtual Ipc::ServiceTotals totals() const = 0;
    virtual unsigned activeUploadCount() const = 0;
    // The latest saved settings, for any thread.
    virtual std::shared_ptr<const Settings> latestSettings() const = 0;
    // Adds the uploads being worked on or waiting to the response.
    virtual void reportUploads(json::Object& response) const = 0;
    // The uploads of `names` (none: all) that wait after a failed attempt are tried again now.
    virtual Ipc::Retry::Report retryNow(const std::vector<std::string>& names) = 0;
    // Mails the body to the configured recipient (of `settings`, else of the latest settings);
    // failures are logged, never thrown.
    virtual void notify(const std::string& body, const Settings* settings = nullptr) const = 0;
    // Checks (and creates) the three folders of any settings; the error text goes to *error when given.
    virtual bool checkFolders(const Settings& s, std::string* error) const = 0;
};
