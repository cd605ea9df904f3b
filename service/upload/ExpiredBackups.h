#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

// The expiry of what disposal keeps: deletes Backup and Rejected entries kept longer ago than the
// backup expiry of the run's settings (by when they were put there, never by their dates). The
// folders are listed at the first purge of a run; a listing keeps the entries that expire first,
// which later purges delete as they come due, and the folders are listed again only once an entry
// beyond those is due. So a Backup that keeps thousands of entries is listed once per many
// expiries, not once for each, and a purge costs nothing in between.
class ExpiredBackups : NoCopyAssignMove {
public:
    // How many of the entries that expire first a listing keeps in memory.
    static constexpr std::size_t KEPT_DUE_ENTRIES = 1024;

    // A new run: its expiry may differ, the folders are listed at the next purge.
    void listAgain();
    // `justKept`, an item just moved into either folder (or empty), brings the next listing
    // forward when it expires sooner. An item's disposal never waits for another one's purge:
    // while one purge works, another only notes its item and returns.
    void purge(const Settings& s, const std::filesystem::path& justKept);

private:
    using Time = std::chrono::system_clock::time_point;
    struct Due {
        Time expires;
        std::filesystem::path path;
    };

    // Deletes the entry (through descriptors); false when that failed.
    static bool remove(const std::filesystem::path& entry);
    // Deletes the kept entries that are due, earliest first.
    void deleteDue(Time now, Time::duration expiry);
    // Lists both folders: deletes what is due and keeps the entries that expire first.
    void list(const Settings& s, Time now, Time::duration expiry);
    // Brings the next listing forward to `when`.
    void listBy(Time when);

    std::mutex m_workMutex; // held by the one purge at work; guards m_due
    // The entries that expire first as the last listing found them, earliest last.
    std::vector<Due> m_due;
    std::mutex m_listMutex; // guards the one below, never held for long
    // When the folders must be listed again: min() at the start of a run, max() when they hold
    // nothing beyond m_due that expires.
    Time m_listAgainAt = Time::min();
};
