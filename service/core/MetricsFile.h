#pragma once

#include "foundation/NoCopy.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The service's figures at one moment, as fleet monitoring sees them.
struct ServiceFigures {
    bool running = false;                  // uploading; else paused (or stopping)
    std::map<std::string, bool> pausedFor; // every pause reason; true for the current one
    std::uint64_t incomingItems = 0;
    std::uint64_t outgoingItems = 0;
    std::uint64_t documentsUploaded = 0; // since the service started
    std::uint64_t bytesUploaded = 0;
    std::uint64_t rejectedItems = 0;
    std::map<std::string, std::uint64_t> failures; // by kind; every kind, also at 0
    std::int64_t lastSuccess = 0;                  // seconds since 1970; 0 before the first
    std::uint64_t currentUploads = 0;
    std::optional<std::uint64_t> bandwidthLimit; // bytes/s in force, 0 holds; none: no limit
    // The last reload of the configuration file, or before the first the reading at the start.
    struct Reading {
        bool succeeded = false; // taken up, or found unchanged
        std::int64_t at = 0;    // seconds since 1970
    };
    std::optional<Reading> lastReading;
};

// The figures in the Prometheus text format.
std::string metricsText(const ServiceFigures& figures);

// Renews a Prometheus text file (the node exporter's textfile collector reads such files) every
// PERIOD and soon after each change, always whole: readers see the last file or the new one.
// Its thread runs only while a file is configured.
class MetricsFile : NoCopyAssignMove {
public:
    static constexpr std::chrono::seconds PERIOD{5};
    // Changes that come closer together than this share one write.
    static constexpr std::chrono::milliseconds CHANGE_DELAY{500};

    // Called on the writer's thread: the text to write.
    explicit MetricsFile(std::function<std::string()> render);
    ~MetricsFile();

    // Writes to `file` from now on (the file written before is removed); empty stops writing.
    // A name Settings::isMetricsFileName refuses is refused here too, with an error line (a file
    // edited by hand is not checked as a client's save is).
    void retarget(const std::filesystem::path& file);
    // Something counted changed: a write follows soon.
    void changed();
    // Writes once more now, then stops (the service is ending).
    void finish();

private:
    void run();
    void write(const std::filesystem::path& file);
    void stopThread();

    const std::function<std::string()> m_render;
    std::mutex m_mutex; // guards the four below
    std::condition_variable m_wake;
    std::filesystem::path m_file;
    bool m_dirty = false;
    bool m_stop = false;
    std::thread m_thread;      // started and joined by the main loop only
    std::string m_lastFailure; // on the writer's thread: each failure is logged once
};
