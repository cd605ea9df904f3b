#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"

#include <chrono>
#include <filesystem>
#include <mutex>

// The expiry of what disposal keeps: deletes Backup and Rejected entries kept longer ago than the
// backup expiry of the run's settings (by when they were put there, never by their dates). The folders are listed at the first purge of a run and then only
// once the earliest expiry they hold is due, so a purge costs nothing in between.
class ExpiredBackups : NoCopyAssignMove {
public:
    // A new run: its expiry may differ, the folders are listed at the next purge.
    void listAgain();
    // `justKept`, an item just moved into either folder (or empty), brings the next listing
    // forward when it expires sooner.
    void purge(const Settings& s, const std::filesystem::path& justKept);

private:
    std::mutex m_mutex; // guards the one below; held while the folders are listed
    // When the folders must be listed again: min() at the start of a run, max() when they hold
    // nothing that expires.
    std::chrono::system_clock::time_point m_nextExpiry = std::chrono::system_clock::time_point::min();
};
