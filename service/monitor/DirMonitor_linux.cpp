// The Incoming folder is watched with inotify. Events are read on the main loop thread inside a
// poll() that also waits on an eventfd, the wake event that ends the wait when the run stops.
#include "service/monitor/DirMonitor.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/log/Log.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <set>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t EVENT_BUFFER_SIZE = 65536;
// Never through a link: whatever replaced the folder must be a folder itself. A file written in
// place is seen when it is made and again when its writer closes it.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The watched folder itself went away: nothing more will come from this watch.
constexpr std::uint32_t FOLDER_GONE = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

} // namespace

struct DirMonitor::WakeEvent {
    const ScopedFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

struct DirMonitor::State {
    fs::path folder;
    const std::atomic<bool>* running = nullptr;
    ScopedFd inotifyFd;
    int watch = -1;
    bool armed = false;
    std::chrono::steady_clock::time_point nextRescan;
    std::set<fs::path> pending;
    std::vector<char> buffer = std::vector<char>(EVENT_BUFFER_SIZE); // kept for the life of the monitor

    void rescan()
    {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path item = folder / it->path().filename();
            if (!isIgnorable(item))
                pending.insert(item);
        }
        if (ec)
            Log::line(LogPriority::Warning)
                << "Cannot list the incoming folder " << logQuoted(folder) << ". " << ec.message();
    }

    void disarm(int errorCode)
    {
        Log::line(LogPriority::Error) << "Error while monitoring folder! Callback called with error code " << errorCode;
        armed = false;
    }

    // Watches the folder (made again when it is gone) and takes in what is in it; false, with
    // the reason logged, while that cannot be done.
    bool watchFolder()
    {
        try {
            FileMoves::chkCreateDirPerms(folder);
        } catch (const std::exception& e) {
            Log::line(LogPriority::Error)
                << "Cannot make the incoming folder " << logQuoted(folder) << " again. " << e.what();
            return false;
        }
        watch = ::inotify_add_watch(inotifyFd.get(), folder.c_str(), WATCH_MASK);
        if (watch < 0) {
            Log::line(LogPriority::Error)
                << "Cannot watch the incoming folder " << logQuoted(folder) << ". " << std::strerror(errno);
            return false;
        }
        armed = true;
        rescan();
        return true;
    }

    void folderGone()
    {
        Log::line(LogPriority::Warning) << "The incoming folder " << logQuoted(folder)
                                        << " was removed or replaced; watching it again";
        armed = false;
        ::inotify_rm_watch(inotifyFd.get(), watch); // it may still watch the folder moved away
        watch = -1;
        watchFolder();
    }

    // The rescan period passed: list the folder again, and watch it again if that stopped.
    void periodicRescan()
    {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Rescanning the incoming folder " << logQuoted(folder);
        if (!armed)
            watchFolder();
        else
            rescan();
    }

    // One batch of raw events, as read from the kernel (or handed in by a test).
    void handleBatch(std::string_view raw)
    {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "dirChangesCompletionRoutine errCode:0, dwNumberOfBytesTransfered: " << raw.size()
                << ", pOver: " << static_cast<const void*>(this);
        for (std::size_t at = 0; armed && at + sizeof(inotify_event) <= raw.size();) {
            inotify_event event;
            std::memcpy(&event, raw.data() + at, sizeof event);
            const std::size_t nameAt = at + sizeof event;
            at = nameAt + event.len;
            if (at > raw.size())
                break;
            if (event.mask & IN_Q_OVERFLOW) {
                rescan();
            } else if (event.wd != watch) {
                // A folder moved away, or the last words of a watch replaced already: its events
                // say nothing about the folder watched now.
            } else if (event.mask & FOLDER_GONE) {
                folderGone();
            } else if (event.len > 0) {
                const fs::path item = folder / std::string(raw.data() + nameAt); // the name is NUL-padded
                if (!isIgnorable(item))
                    pending.insert(item);
            }
        }
    }

    // Reads what the kernel has queued; false when there was nothing.
    bool readBatch(const EventBatchFilter& filter)
    {
        const ssize_t n = ::read(inotifyFd.get(), buffer.data(), EVENT_BUFFER_SIZE);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                disarm(errno);
            return false;
        }
        if (filter) {
            std::string raw(buffer.data(), static_cast<std::size_t>(n));
            filter(raw);
            handleBatch(raw);
        } else {
            handleBatch({buffer.data(), static_cast<std::size_t>(n)});
        }
        return true;
    }
};

DirMonitor::DirMonitor(fs::path folder, const std::atomic<bool>& running, const RunningChangeNotifier& notifier,
                       std::chrono::seconds rescanEvery)
    : m_wake(std::make_unique<WakeEvent>()), m_folder(std::move(folder)), m_rescanEvery(rescanEvery), m_running(running)
{
    if (!m_wake->fd)
        throw fs::filesystem_error("Failed to monitor folder", m_folder,
                                   std::error_code(errno, std::system_category()));
    m_subscription = notifier([this] { onRunningChanged(); });
}

DirMonitor::~DirMonitor()
{
    m_subscription.reset();
    if (m_state && g_LogVerbose)
        Log::line(LogPriority::Trace) << "Stopped monitoring for folder changes. pOver "
                                      << static_cast<const void*>(m_state.get()) << ", handle "
                                      << m_state->inotifyFd.get();
}

void DirMonitor::onRunningChanged()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake->fd.get(), &one, sizeof one);
}

fs::path DirMonitor::nextChangedItem()
{
    if (!m_state) {
        auto state = std::make_unique<State>();
        state->folder = m_folder;
        state->running = &m_running;
        state->inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!state->inotifyFd ||
            (state->watch = ::inotify_add_watch(state->inotifyFd.get(), state->folder.c_str(), WATCH_MASK)) < 0)
            throw fs::filesystem_error("Failed to monitor folder", state->folder,
                                       std::error_code(errno, std::system_category()));
        state->armed = true;
        state->rescan();
        state->nextRescan = std::chrono::steady_clock::now() + m_rescanEvery;
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Monitoring for folder changes in " << logQuoted(state->folder)
                                          << ", pOver " << static_cast<const void*>(state.get());
        m_state = std::move(state);
    }
    State& s = *m_state;
    if (!*s.running)
        return {};
    // Take in what has arrived already, so that a burst is handed out in path order.
    while (s.armed && s.readBatch(m_filter)) {
    }
    for (;;) {
        while (s.pending.empty()) {
            pollfd fds[2] = {{m_wake->fd.get(), POLLIN, 0}, {s.armed ? s.inotifyFd.get() : -1, POLLIN, 0}};
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(s.nextRescan - std::chrono::steady_clock::now());
            const int polled = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
            if (polled < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::system_category(), "Failed to monitor folder");
            }
            if (polled == 0) {
                s.periodicRescan();
                s.nextRescan = std::chrono::steady_clock::now() + m_rescanEvery;
                continue;
            }
            if (fds[0].revents)
                return {};
            if (fds[1].revents) {
                while (s.armed && s.readBatch(m_filter)) {
                }
                if (!*s.running)
                    return {};
            }
        }
        fs::path item = std::move(s.pending.extract(s.pending.begin()).value());
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(item, ec);
        // Gone since its event came (a late close of a file already taken): nothing to hand out.
        if (ec || !fs::exists(status))
            continue;
        // A read-only item is made writable only once the service took it: here it may still be a
        // hard link to anybody's file.
        return item;
    }
}
