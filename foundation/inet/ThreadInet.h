#pragma once

#include "foundation/NoCopy.h"
#include "foundation/inet/Exc.h"
#include "foundation/inet/InetCfg.h"

#include <curl/curl.h>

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

// The calling thread's libcurl handle with its error buffer, header list and set-up mode.
// Requests run on it through RequestI::make(); they set their own options in prepare and
// remove them in cleanup, so whatever init() set stays in place between requests.
class ThreadInet : NoCopyAssignMove {
public:
    // Traces libcurl's debug output (while g_LogVerbose is set too) on handles set up verbose.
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

    std::string urlEncode(const std::string& text) const { return urlEncodeC(text.data(), text.size()); }
    std::string urlEncodeC(const char* bytes, std::size_t length) const;

    // For requests: the raw handle (null until init), checked option calls and the header list.
    CURL* handle() const { return m_curl.get(); }
    template <class T> void setOpt(CURLoption option, T value) const
    {
        chkCurlRes(curl_easy_setopt(m_curl.get(), option, value));
    }
    // For cleanup, where a failure changes nothing that matters.
    template <class T> void setOptUnchecked(CURLoption option, T value) const noexcept
    {
        (void)curl_easy_setopt(m_curl.get(), option, value);
    }
    // Takes away a request's post data. Setting the post data, even to nothing, leaves the
    // handle on POST; the next request on this thread may be a GET.
    void forgetPostData() const noexcept
    {
        setOptUnchecked(CURLOPT_POSTFIELDS, nullptr);
        setOptUnchecked(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        setOptUnchecked(CURLOPT_HTTPGET, 1L);
    }
    // A libcurl failure as Inet::Exc: libcurl's text, the handle's details, the code negated.
    void chkCurlRes(CURLcode code) const;

    // The header lists requests send, built once with the handle. Every list has "Expect:"
    // (no request waits for "100 Continue").
    enum class Headers {
        Plain,
        Json,          // "Content-Type: application/json"
        NoContentType, // a body passed as post data that is no form
    };
    static constexpr std::size_t HEADER_SETS = 3;
    // Registers a list with the handle; useHeaders(Headers::Plain) is the state between requests.
    CURLcode useHeaders(Headers set) noexcept;
    // The list with one more line, for this request alone.
    void useHeadersWith(Headers set, const std::string& line);

private:
    friend void shutdown();
    friend void threadShutdown();
    struct CurlCleanup {
        void operator()(CURL* h) const { curl_easy_cleanup(h); }
    };
    struct SlistFree {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };

    ThreadInet() = default;
    void applyCfg(const InetCfg& cfg, InitMode mode);
    bool initDefaultProxy(const InetCfg& cfg);
    void initProxyAuth(const InetCfg& cfg);

    std::unique_ptr<CURL, CurlCleanup> m_curl;
    char m_errBuf[CURL_ERROR_SIZE] = {};
    using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
    void appendLine(HeaderList& list, const char* line) const;
    void buildHeaderSets();

    HeaderList m_headerSets[HEADER_SETS];
    HeaderList m_requestHeaders;
    InitMode m_mode;
};

// Releases every thread's handle; no thread may be making requests meanwhile.
void shutdown();
// Releases the calling thread's handle.
void threadShutdown();

} // namespace Inet
