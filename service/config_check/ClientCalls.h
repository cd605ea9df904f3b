#pragma once

#include "foundation/inet/InetCfg.h"

// Server calls the service makes for a client (a relayed call, a configuration test) run on a
// thread of their own and must end well before the client stops waiting ("web", 61 s by default;
// a relayed call may try both sites).
inline constexpr long CLIENT_CALL_LIMIT_SECS = 25;

// Sets the calling thread's request engine up afresh for `cfg`, so that nothing of a previous
// configuration (its proxy, its credentials) is reused, with the limit above for every call.
void initInetForClientCall(const Inet::InetCfg& cfg);
