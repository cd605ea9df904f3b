#pragma once

#include "common/settings/Bandwidth.h"
#include "foundation/NoCopy.h"
#include "foundation/inet/UploadBudget.h"

#include <memory>
#include <mutex>
#include <string>

class Config;

// The service's upload budget: installed for every upload while it lives, its rate is the
// "BandwidthLimit" of the latest settings at the moment, so a save or the timetable's next slot
// holds at once, without a new run and without restarting the uploads in flight.
class BandwidthLimiter : NoCopyAssignMove {
public:
    explicit BandwidthLimiter(const Config& config);
    ~BandwidthLimiter();

    // The limit in force now and until when; a setting that does not parse is "off" (the
    // configuration check names it and keeps the service paused).
    Bandwidth::InForce inForce() const;

private:
    const Config& m_config;
    mutable std::mutex m_mutex; // guards the two below: the last setting parsed
    mutable std::string m_text;
    mutable Bandwidth::Limit m_limit;
    std::shared_ptr<Inet::UploadBudget> m_budget;
};
