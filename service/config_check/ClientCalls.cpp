#include "service/config_check/ClientCalls.h"

#include "foundation/inet/ThreadInet.h"

void initInetForClientCall(const Inet::InetCfg& cfg)
{
    Inet::ThreadInet& t = Inet::ThreadInet::inst();
    t.init(cfg, {.forServer = true, .direct = false, .forceInit = true});
    t.setOpt(CURLOPT_CONNECTTIMEOUT, CLIENT_CALL_LIMIT_SECS);
    t.setOpt(CURLOPT_TIMEOUT, CLIENT_CALL_LIMIT_SECS);
}
