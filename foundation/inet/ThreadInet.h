#pragma once

#include "foundation/NoCopy.h"
#include "foundation/inet/Exc.h"
#include "foundation/inet/InetCfg.h"
#include "foundation/inet/Transfer.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace Inet {

// What a thread's handle is set up for.
struct InitMode {
    bool forServer = false; // purpose tag: server calls (true) or mail (false)
    bool direct = false;    // neither the shared cache nor any proxy
    bool forceInit = false; // re-create the handle even when one for the same purpose exists
};

// The calling thread's transport: its handle, set up for a purpose (init), on which requests run
// their transfers one at a time through RequestI::make(). A transfer's own settings last for
// that transfer alone, so whatever init() set stays in place between requests.
class ThreadInet : NoCopyAssignMove {
public:
    // Traces the transport library's debug output (while g_LogVerbose is set too) on handles set
    // up verbose.
    // Set by a re-initialisation while transfer threads read it.
    static std::atomic<bool> g_curlDbgLog;

    // Limits of every call on a handle. Reaching a server, TLS handshake included, takes well
    // under a second on a sound network; 30 s covers a slow proxy and a long route without
    // holding an item long on a server that is down. A transfer that moves no byte for 120 s
    // ends: a server working out "session_state" of a large file answers within that, and a
    // stalled connection is retried sooner than TCP would give up (hours).
    static constexpr long CONNECT_TIMEOUT_SECS = 30;
    static constexpr long STALL_TIMEOUT_SECS = 120;
    // A server can keep a call alive for ever by sending a byte now and then: every call but a
    // file's PUT must be over within this. It is 2.5 times the no-progress limit, so a slow but
    // honest "session_state" still makes it.
    static constexpr long CALL_DEADLINE_SECS = 300;
    // A PUT has no deadline (a file may be large and the line slow), but one moving less than
    // this for the no-progress time is given up: a drip cannot hold it open.
    static constexpr long MIN_PUT_BYTES_PER_SEC = 1024;

    // The limits every handle made from now on gets; tests shorten them to see them work.
    struct Limits {
        long connectSecs = CONNECT_TIMEOUT_SECS;
        long stallSecs = STALL_TIMEOUT_SECS;
        long callDeadlineSecs = CALL_DEADLINE_SECS;
        long minPutBytesPerSec = MIN_PUT_BYTES_PER_SEC;
    };
    static Limits limits();
    static void setLimits(const Limits& limits);

    static ThreadInet& inst();
    ~ThreadInet();

    // Sets up the handle for the configuration and purpose; returns the mode it had before.
    // A handle already set up for the same purpose is kept as it is unless forceInit is given.
    InitMode init(const InetCfg& cfg, InitMode mode);
    bool initNeeded(InitMode mode) const;
    InitMode mode() const { return m_mode; }

    // Bounds connecting and the whole of every call but a file's PUT to `seconds`, until the next
    // init.
    void limitCalls(long seconds);

    // The set-up transport, null until init; only its identity is seen here.
    struct Handle;
    const Handle* handle() const { return m_handle.get(); }

    // Makes one transfer. A failure on the way is the outcome's; setting the transfer up on a
    // handle that is not (init was never called) throws.
    TransferOutcome perform(const Transfer& transfer);
    // The transport's own error for a transfer a request ends, its details after its text.
    static Exc transferError(TransferError error, const std::string& details = {});

private:
    ThreadInet();

    std::unique_ptr<Handle> m_handle;
    InitMode m_mode;
};

// Releases every thread's handle; no thread may be making requests meanwhile.
void shutdown();
// Releases the calling thread's handle.
void threadShutdown();

} // namespace Inet
