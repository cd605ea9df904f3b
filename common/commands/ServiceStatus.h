#pragma once
// What a service tells clients about why it does not upload, and about each current upload,
// beyond "running" and a progress text. Each member is an addition to an older answer: a
// client that does not know it sees the answer it always saw.

#include "foundation/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ipc {

// Why a service is paused: a member "pause" of the "Is Running" answer, absent while it runs.
struct PauseReason {
    enum class Kind {
        Unknown,              // paused, the service gave no reason (it is starting a run, or older)
        Administrator,        // an administrator paused it; it waits until resumed
        Server,               // the upload server ordered a pause
        MissingKeys,          // the configuration lacks account keys
        InvalidConfiguration, // the configuration cannot be used as it is
        UnprotectedLinks,     // Incoming is shared while the kernel's link protections are off
    };
    Kind kind = Kind::Unknown;
    std::int64_t until = 0;               // Server: when it ends, seconds since 1970; 0 until lifted
    std::vector<std::string> missingKeys; // MissingKeys: the keys, as the file names them
    std::string detail;                   // what is wrong, where the service says more
    std::int64_t since = 0;               // Administrator: when it was ordered, seconds since 1970; 0: not known
    std::string by;                       // Administrator: who ordered it; empty: not known

    json::Object toJson() const;
    // Lenient: what a client cannot read is left out, never thrown.
    static PauseReason fromJson(const json::Value& pause);
    // One line for people, after "paused": "by an administrator", "by the server until ...".
    std::string describe(std::int64_t now) const;
    // The word scripts and metrics use: "administrator", "server", "missing_keys", ...
    static const char* label(Kind kind);
};

// What a service tells of itself: a member "service" of the "Is Running" answer.
struct ServiceTotals {
    std::string version;
    std::int64_t started = 0;         // seconds since 1970
    std::uint64_t documents = 0;      // items the server verified since the start
    std::uint64_t bytes = 0;          // their bytes
    std::int64_t lastSuccess = 0;     // when the server last verified one; 0 before the first
    std::int64_t bandwidthLimit = -1; // the upload bandwidth limit in force, bytes/s (0: held); -1: none
    std::int64_t bandwidthUntil = 0;  // when another takes over, seconds since 1970; 0: never
    // The items in a folder the service takes them from: their number (-1 from an older service)
    // and the first MAX_WAITING_NAMES of their names, in name order.
    struct Waiting {
        std::int64_t count = -1;
        std::vector<std::string> names;
    };
    static constexpr std::size_t MAX_WAITING_NAMES = 100;
    Waiting incoming;
    Waiting outgoing;
    // The last reload of the configuration file (a hang-up): when, which file, what came of it
    // ("applied", "unchanged", "refused") and why it was refused. None before the first.
    struct Reload {
        std::int64_t at = 0; // seconds since 1970
        std::string file;
        std::string result;
        std::vector<std::string> findings;
    };
    std::optional<Reload> lastReload;
    static constexpr std::size_t MAX_RELOAD_FINDINGS = 100; // shown by a client; the rest are in the log

    json::Object toJson() const;
    // {"incoming": N, "outgoing": M}, with the names ({"incoming": [...], ...}) in `names`.
    json::Object waitingJson(json::Object* names = nullptr) const;
    // {"at": ..., "file": ..., "result": ..., "findings": [...]}; none before the first reload.
    std::optional<json::Object> lastReloadJson() const;
    // Lenient: what a client cannot read is left at its default; an older service sends none.
    static ServiceTotals fromJson(const json::Value& totals);
};

// Members an entry of the "Get Uploads" answer may carry beside "name" and "sts".
inline constexpr const char* UPLOAD_LAST_ERROR = "lastError";     // why its last try failed
inline constexpr const char* UPLOAD_NEXT_ATTEMPT = "nextAttempt"; // when it is tried next, seconds since 1970
inline constexpr const char* UPLOAD_LEFT_OUT = "leftOut";         // entries of its folder that do not go up

// "next attempt 2026-12-13 10:42:13 (in 35 s); last error: ...; 2 entries left out" for one
// entry, or "" when it has none of them.
std::string uploadNote(const json::Object& entry, std::int64_t now);

// A moment as local time, with how far away it is: "2026-12-13 10:42:13 (in 35 s)".
std::string whenText(std::int64_t when, std::int64_t now);
// How far away a moment is: "in 35 s", "3 min ago".
std::string distanceText(std::int64_t when, std::int64_t now);

} // namespace Ipc
