#pragma once

#include "foundation/NoCopy.h"
#include "foundation/Subscription.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// Watches the Incoming folder of the current run and hands the main loop one new or changed path
// at a time (made, moved in, or closed by its writer), in path order. Everything but onRunningChanged runs on the main loop thread. A folder
// that is removed or replaced is made again and watched again, and the folder is listed again
// every rescan period for what notifications missed (writers on network and FUSE file systems).
class DirMonitor : NoCopyAssignMove {
public:
    // Tells the monitor, given a listener, when `running` drops; ending the subscription stops that.
    using RunningChangeNotifier = std::function<Subscription(std::function<void()> listener)>;

    // Watches `folder` for as long as `running` holds.
    DirMonitor(std::filesystem::path folder, const std::atomic<bool>& running, const RunningChangeNotifier& notifier,
               std::chrono::seconds rescanEvery);
    ~DirMonitor();

    // Blocks until a new path is there; an empty path once the run is over.
    std::filesystem::path nextChangedItem();

    // Lets a test see (and change) each raw batch of change events before it is handled.
    using EventBatchFilter = std::function<void(std::string& rawEvents)>;
    void setEventBatchFilter(EventBatchFilter filter) { m_filter = std::move(filter); }

private:
    void onRunningChanged();

    struct WakeEvent;
    struct State;
    std::unique_ptr<WakeEvent> m_wake; // signalled when the run stops; never reset
    std::unique_ptr<State> m_state;    // made by the first nextChangedItem
    EventBatchFilter m_filter;
    const std::filesystem::path m_folder;
    const std::chrono::seconds m_rescanEvery;
    const std::atomic<bool>& m_running;
    Subscription m_subscription; // last: ended before anything it wakes goes
};

// Entries the service never uploads: names starting with '.', anything that is neither a regular
// file nor a folder (links, pipes, devices), and anything that is gone.
bool isIgnorable(const std::filesystem::path& path);
