/*
 * Provides the service's upload budget from the latest settings. The constructor installs a budget
 * whose rate callback calls inForce, and the destructor removes it only if it is still the one
 * installed. inForce parses the limit text again only when it differs from the last text parsed,
 * which it keeps under the mutex. It then answers for the current time, so a timetable moves to
 * its next slot without a new parse.
 */
#include "service/core/BandwidthLimiter.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "service/core/Config.h"

BandwidthLimiter::BandwidthLimiter(const Config& config)
    : m_config(config), m_text(Settings::BANDWIDTH_OFF),
      m_budget(std::make_shared<Inet::UploadBudget>([this] { return inForce().bytesPerSec; }))
{
    Inet::UploadBudget::install(m_budget);
}

BandwidthLimiter::~BandwidthLimiter()
{
    // Another budget may have been installed since this one; that one is left in place.
    if (Inet::UploadBudget::installed() == m_budget)
        Inet::UploadBudget::install(nullptr);
}

Bandwidth::InForce BandwidthLimiter::inForce() const
{
    const std::shared_ptr<const Settings> latest = m_config.latest();
    // With no settings yet, or the off value, the answer is a default InForce, and the lock is not
    // taken.
    if (!latest || latest->bandwidthLimit() == Settings::BANDWIDTH_OFF)
        return {};
    std::lock_guard lock(m_mutex);
    if (latest->bandwidthLimit() != m_text) {
        m_text = latest->bandwidthLimit();
        auto parsed = Bandwidth::Limit::parse(m_text);
        if (auto* limit = std::get_if<Bandwidth::Limit>(&parsed)) {
            m_limit = std::move(*limit);
        } else {
            // An unparsable text is still kept in m_text, so the warning is logged once per
            // distinct text and not on every call.
            m_limit = {};
            Log::line(LogPriority::Warning) << "Upload bandwidth limit " << logQuoted(m_text) << " not understood, "
                                            << std::get<Bandwidth::Error>(parsed).text() << "; uploads are not limited";
        }
    }
    return m_limit.at(std::chrono::system_clock::now());
}
