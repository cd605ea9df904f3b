#pragma once

#include "common/settings/Settings.h"

#include <functional>
#include <memory>

class SvcControlI;

// What answers the clients: made once the service has first initialised, refreshed with the
// settings of every (re)initialisation, shut down when the service's run ends.
class ClientListenerI {
public:
    virtual ~ClientListenerI() = default;
    // Throws when no listener can be opened at all.
    virtual void refresh(const Settings& settings) = 0;
    // Stops answering; no handler runs once this returns.
    virtual void shutdown() = 0;
};
using ClientListenerFactory = std::function<std::shared_ptr<ClientListenerI>(SvcControlI& svc)>;
