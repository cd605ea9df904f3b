#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The upload bandwidth setting: "off", one rate, or a weekly timetable.
//
//   RATE  = "off" | DIGITS [UNIT]       UNIT: "k"/"K" KiB/s (also with no unit), "M" MiB/s, "G" GiB/s;
//                                       "0" holds uploads
//   SLOT  = [DAY ["-" DAY] "-"] H[H]:MM "," RATE
//   DAY   = Mon | Tue | Wed | Thu | Fri | Sat | Sun (any letter case)
//
// Slots are separated by blanks. A day (or a range of days, which may wrap round the week, as
// "Sat-Mon") limits a slot to those days; without one it begins on every day. The slot that
// began last (local time) is in force, wrapping round the week: before the week's first slot,
// the week's last one is. Of two slots beginning at the same minute the later written wins.
namespace Bandwidth {

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

struct Error {
    std::size_t position = 0; // 1-based character of the value where the fault is
    std::string message;
    std::string text() const; // "at character N: ..."
};

// The limit in force at a moment.
struct InForce {
    std::uint64_t bytesPerSec = UNLIMITED; // UNLIMITED: off; 0: held
    // When another rate takes over; none when the rate never changes.
    std::optional<std::chrono::system_clock::time_point> until;
};

class Limit {
public:
    Limit() = default; // off

    // The parsed setting, or the first fault in it.
    static std::variant<Limit, Error> parse(const std::string& text);

    bool off() const { return m_starts.empty(); }
    InForce at(std::chrono::system_clock::time_point now) const;
    // The same, for a minute and second of the week (Monday 00:00:00 is 0).
    InForce atWeekSecond(std::int64_t weekSecond, std::chrono::system_clock::time_point now) const;

    // "off", "200 KiB/s", "held".
    static std::string rateText(std::uint64_t bytesPerSec);

private:
    struct Start {
        int weekMinute; // 0 .. 7*24*60-1
        std::uint64_t bytesPerSec;
    };
    std::vector<Start> m_starts; // sorted by weekMinute, ties in written order; empty: off
};

} // namespace Bandwidth
