#pragma once

#include "foundation/service/Service.h"

#include <condition_variable>
#include <mutex>

// The upload service as the service host sees it.
class CVZuziSvc : public Service::I {
public:
    void runSvc() override;
    void stopSvc() override;
    const std::string& svcName() const override { return m_name; }
    const std::string& svcDescription() const override { return m_description; }

private:
    const std::string m_name = "Corvane Zuzi";
    const std::string m_description = "Service used for reliable upload to Tarnell servers.";
    std::mutex m_mutex;
    std::condition_variable m_stopRequested;
    bool m_stopping = false;
};
