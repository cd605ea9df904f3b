#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace Inet {

// One sending budget shared by every file upload (the PUT bodies; calls are never held back): a
// token bucket refilled at the rate its source gives. The source is asked again at most every
// RATE_REFRESH, so a new rate (a save, a timetable's next slot) holds within that and the
// longest wait step, well within a second, without restarting the transfers in flight.
class UploadBudget {
public:
    static constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
    static constexpr auto RATE_REFRESH = std::chrono::milliseconds(200);
    static constexpr auto WAIT_STEP = std::chrono::milliseconds(100);

    // Bytes per second now: UNLIMITED sends at full speed, 0 holds every upload.
    using RateSource = std::function<std::uint64_t()>;
    explicit UploadBudget(RateSource source);

    // The budget every upload draws from; none: uploads are not limited.
    static std::shared_ptr<UploadBudget> installed();
    static void install(std::shared_ptr<UploadBudget> budget);

    // Waits until some bytes may be sent and takes them: 1 to `wanted` bytes (a whole bucket at
    // most), or 0 once `goOn` (asked every WAIT_STEP while waiting) says stop. `waited` is set
    // when it had to wait.
    std::size_t take(std::size_t wanted, const std::function<bool()>& goOn, bool* waited = nullptr);

    // The rate in force, as the source gave it last.
    std::uint64_t rate();

private:
    void refreshLocked(std::chrono::steady_clock::time_point now);

    RateSource m_source;
    std::mutex m_mutex; // guards the members below
    std::uint64_t m_rate = UNLIMITED;
    bool m_asked = false;
    std::chrono::steady_clock::time_point m_askedAt;
    std::chrono::steady_clock::time_point m_filledAt;
    double m_tokens = 0; // bytes that may be sent now
};

} // namespace Inet
