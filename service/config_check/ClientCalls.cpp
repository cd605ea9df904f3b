/*
 * Reinitialises the calling thread's request engine for cfg and caps every call at
 * CLIENT_CALL_LIMIT_SECS.
 */
#include "service/config_check/ClientCalls.h"

#include "foundation/inet/ThreadInet.h"

void initInetForClientCall(const Inet::InetCfg& cfg)
{
    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    t.init(cfg, {.forServer = true, .direct = false, .forceInit = true});
    t.limitCalls(CLIENT_CALL_LIMIT_SECS);
}
