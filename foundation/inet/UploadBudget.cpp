/*
 * Keeps one process-wide token bucket that file uploads draw sending bytes from, and the budget
 * installed for them behind its own mutex. take() refills the bucket through refreshLocked() under
 * m_mutex, then grants bytes or sleeps with the lock released and asks goOn before trying again.
 * rate() refreshes the same way before it answers.
 */
#include "foundation/inet/UploadBudget.h"

#include <algorithm>
#include <thread>

namespace Inet {

namespace {

std::mutex g_installedMutex;
std::shared_ptr<UploadBudget> g_installed;

// A bucket holds a tenth of a second at the rate: uploads that join share it at once, and a
// pause of the sender cannot be made up with a burst.
double capacity(std::uint64_t rate) { return std::max(static_cast<double>(rate) / 10.0, 1.0); }

} // namespace

UploadBudget::UploadBudget(RateSource source) : m_source(std::move(source)) {}

std::shared_ptr<UploadBudget> UploadBudget::installed()
{
    std::lock_guard lock(g_installedMutex);
    return g_installed;
}

void UploadBudget::install(std::shared_ptr<UploadBudget> budget)
{
    std::lock_guard lock(g_installedMutex);
    g_installed = std::move(budget);
}

void UploadBudget::refreshLocked(std::chrono::steady_clock::time_point now)
{
    // A new rate empties the bucket and restarts its refill clock, so bytes saved up at the old
    // rate are never spent at the new one.
    if (!m_asked || now - m_askedAt >= RATE_REFRESH) {
        const std::uint64_t rate = m_source ? m_source() : UNLIMITED;
        if (rate != m_rate) {
            m_tokens = 0;
            m_filledAt = now;
        }
        m_rate = rate;
        m_asked = true;
        m_askedAt = now;
    }
    if (m_rate != UNLIMITED && m_rate > 0) {
        const double seconds = std::chrono::duration<double>(now - m_filledAt).count();
        // Refill is elapsed time times rate, capped at the bucket: at 10000 B/s, 0.05 s adds 500
        // bytes, up to a cap of 1000.
        m_tokens = std::min(capacity(m_rate), m_tokens + seconds * static_cast<double>(m_rate));
    }
    // The clock moves on even while the rate is unlimited or zero, so that time is never credited
    // later.
    m_filledAt = now;
}

std::uint64_t UploadBudget::rate()
{
    std::lock_guard lock(m_mutex);
    refreshLocked(std::chrono::steady_clock::now());
    return m_rate;
}

std::size_t UploadBudget::take(std::size_t wanted, const std::function<bool()>& goOn, bool* waited)
{
    if (wanted == 0)
        return 0;
    for (;;) {
        std::chrono::steady_clock::duration pause = WAIT_STEP;
        {
            std::lock_guard lock(m_mutex);
            refreshLocked(std::chrono::steady_clock::now());
            if (m_rate == UNLIMITED)
                return wanted;
            if (m_rate > 0) {
                // A request larger than the bucket waits only for a full bucket: wanting 5000 at
                // 10000 B/s waits for 1000 tokens and is granted 1000.
                const double need = std::min(static_cast<double>(wanted), capacity(m_rate));
                if (m_tokens >= need) {
                    const std::size_t granted =
                        static_cast<std::size_t>(std::min(static_cast<double>(wanted), m_tokens));
                    m_tokens -= static_cast<double>(granted);
                    return granted;
                }
                // With 600 bytes missing at 10000 B/s the pause is 60 ms, kept between 1 ms and
                // WAIT_STEP; a zero rate keeps WAIT_STEP.
                const auto until = std::chrono::duration<double>((need - m_tokens) / static_cast<double>(m_rate));
                pause = std::clamp<std::chrono::steady_clock::duration>(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(until),
                    std::chrono::milliseconds(1), WAIT_STEP);
            }
        }
        if (waited)
            *waited = true;
        // The lock is released during the sleep, so other uploads can refill and take meanwhile.
        std::this_thread::sleep_for(pause);
        if (goOn && !goOn())
            return 0;
    }
}

} // namespace Inet
