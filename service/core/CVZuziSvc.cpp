#include "service/core/CVZuziSvc.h"

void CVZuziSvc::runSvc()
{
    std::unique_lock lock(m_mutex);
    m_stopRequested.wait(lock, [this] { return m_stopping; });
}

void CVZuziSvc::stopSvc()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopRequested.notify_all();
}
