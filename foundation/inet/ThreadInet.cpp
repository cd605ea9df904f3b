#include "foundation/inet/ThreadInet.h"

#include "foundation/inet/Secrets.h"

#include "foundation/inet/SystemProxy.h"
#include "foundation/inet/UrlEncode.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Environment.h"
#include "foundation/platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <mutex>
#include <sstream>
#include <string_view>

namespace Inet {

std::atomic<bool> ThreadInet::g_curlDbgLog{false};

namespace {

std::mutex g_limitsMutex;
ThreadInet::Limits g_limits;

// Process-wide state: libcurl's globals, the cache shared by all handles and the registry of
// thread objects. Destroyed at exit, handles first, since they may still point at the share.
struct Globals {
    Globals()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        constexpr int NO_SHARE_OBJECT = 6; // reported when libcurl gives no share object at all
        int res = NO_SHARE_OBJECT;
        share = curl_share_init();
        if (share) {
            res = curl_share_setopt(share, CURLSHOPT_USERDATA, &shareMutex);
            if (res == CURLSHE_OK)
                res = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
            if (res == CURLSHE_OK)
                res = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
            if (res == CURLSHE_OK)
                res = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            if (res == CURLSHE_OK)
                res = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        if (res != CURLSHE_OK) {
            curl_share_cleanup(share);
            curl_global_cleanup();
            throw Exc("ThreadInet initialization failure. Error while setting up shared data: " + std::to_string(res) +
                      (res == CURLSHE_NOT_BUILT_IN ? ". Try upgrading libcurl to a later version" : ""));
        }
    }
    ~Globals()
    {
        m_insts.clear();
        curl_share_cleanup(share);
        curl_global_cleanup();
    }

    // One lock for every kind of shared data. libcurl may take the share's own lock while it
    // holds another kind on the same thread, so the lock must be recursive.
    static void lockShare(CURL*, curl_lock_data, curl_lock_access, void* mutex)
    {
        static_cast<std::recursive_mutex*>(mutex)->lock();
    }
    static void unlockShare(CURL*, curl_lock_data, void* mutex) { static_cast<std::recursive_mutex*>(mutex)->unlock(); }

    std::recursive_mutex shareMutex;
    CURLSH* share = nullptr;
    std::mutex m_instsMutex;
    std::list<std::unique_ptr<ThreadInet>> m_insts;
    // Bumped by shutdown(), so that a thread's pointer into the emptied registry is never used.
    std::atomic<unsigned> generation{0};
};

Globals& globals()
{
    static Globals g;
    return g;
}

struct ThreadSlot {
    ThreadInet* inst = nullptr;
    unsigned generation = 0;
};
thread_local ThreadSlot t_slot;

std::string_view trimLineEnds(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Set on the transferring thread between an SMTP "AUTH" and the server's final answer to it.
thread_local bool t_inAuthExchange = false;

// Credentials never reach the log: the value of an authorization header keeps only its scheme,
// and everything the client says in an SMTP AUTH exchange (base64 user names and passwords)
// after the mechanism's name is masked.
std::string maskCredentials(curl_infotype type, std::string_view text)
{
    constexpr std::string_view MASK = "***";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        std::string_view body = trimLineEnds(line);
        const std::string_view lineEnd = line.substr(body.size());
        if (type == CURLINFO_HEADER_IN) {
            // Any answer but "334" (go on) ends the exchange.
            if (t_inAuthExchange && body.size() >= 3 && !body.starts_with("334"))
                t_inAuthExchange = false;
            out += line;
            continue;
        }
        std::size_t keep = body.size();
        if (startsWithNoCase(body, "Authorization:") || startsWithNoCase(body, "Proxy-Authorization:")) {
            // "Name: Scheme secret" keeps "Name: Scheme".
            const std::size_t value = body.find_first_not_of(' ', body.find(':') + 1);
            keep = value == std::string_view::npos ? body.size() : std::min(body.size(), body.find(' ', value));
        } else if (startsWithNoCase(body, "AUTH ")) {
            t_inAuthExchange = true;
            keep = std::min(body.size(), body.find(' ', 5));
        } else if (t_inAuthExchange) {
            keep = 0;
        }
        out += body.substr(0, keep);
        if (keep < body.size())
            out += std::string(keep ? " " : "") + std::string(MASK);
        out += lineEnd;
    }
    return out;
}

int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void*)
{
    if (!ThreadInet::g_curlDbgLog || !g_LogVerbose)
        return 0;
    // The size shown stays that of what went over the wire.
    const bool header = type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN;
    const std::string masked =
        header ? maskCredentials(type, std::string_view(data, size)) : maskSecrets(std::string_view(data, size));
    const std::string_view all = masked;
    const char* label = "HEADER TYPE UNKOWN";
    std::size_t limit = size;
    switch (type) {
    case CURLINFO_TEXT:
        label = "info";
        break;
    case CURLINFO_HEADER_IN:
        label = "header in";
        break;
    case CURLINFO_HEADER_OUT:
        label = "header out";
        break;
    case CURLINFO_DATA_IN:
        label = "data in";
        limit = 99;
        break;
    case CURLINFO_DATA_OUT:
        label = "data out";
        limit = all.starts_with('{') ? 66 : 9;
        break;
    case CURLINFO_SSL_DATA_IN:
        Log::line(LogPriority::Trace) << "Inet debug SSL binary data in (sz " << size << ")";
        return 0;
    case CURLINFO_SSL_DATA_OUT:
        Log::line(LogPriority::Trace) << "Inet debug SSL binary data out (sz " << size << ")";
        return 0;
    default:
        break;
    }
    std::string shown(trimLineEnds(all.substr(0, limit)));
    if (size > limit)
        shown += "...";
    Log::line(LogPriority::Trace) << "Inet debug " << label << " (sz " << size << "):" << shown;
    return 0;
}

long curlProxyAuth(InetCfg::ProxyAuthMethod method)
{
    switch (method) {
    case InetCfg::Negotiate:
        return CURLAUTH_NEGOTIATE;
    case InetCfg::NTLM:
        return CURLAUTH_NTLM;
    case InetCfg::Digest:
        return CURLAUTH_DIGEST;
    case InetCfg::Basic:
        return CURLAUTH_BASIC;
    default:
        return static_cast<long>(CURLAUTH_ANY);
    }
}

} // namespace

ThreadInet& ThreadInet::inst()
{
    Globals& g = globals();
    const unsigned generation = g.generation.load();
    if (!t_slot.inst || t_slot.generation != generation) {
        std::lock_guard lock(g.m_instsMutex);
        g.m_insts.push_back(std::unique_ptr<ThreadInet>(new ThreadInet));
        t_slot = {g.m_insts.back().get(), generation};
    }
    return *t_slot.inst;
}

ThreadInet::~ThreadInet() = default;

ThreadInet::Limits ThreadInet::limits()
{
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

void ThreadInet::setLimits(const Limits& limits)
{
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

bool ThreadInet::initNeeded(InitMode mode) const
{
    return (!m_mode.forServer && !m_mode.direct) || mode.forceInit || mode.forServer != m_mode.forServer;
}

InitMode ThreadInet::init(const InetCfg& cfg, InitMode mode)
{
    if (m_curl && !initNeeded(mode))
        return m_mode;
    if (m_curl) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Releasing ThreadInet handle " << static_cast<void*>(m_curl.get());
        m_curl.reset();
    }
    const InitMode previous = m_mode;
    // A handle left half set up must not pass for one of the previous mode.
    m_mode = {};
    m_curl.reset(curl_easy_init());
    if (!m_curl)
        throw Exc("Failed to initialize the ThreadInet!");
    try {
        applyCfg(cfg, mode);
    } catch (...) {
        m_curl.reset();
        throw;
    }
    m_mode = mode;
    return previous;
}

void ThreadInet::applyCfg(const InetCfg& cfg, InitMode mode)
{
    m_errBuf[0] = '\0';
    setOpt(CURLOPT_ERRORBUFFER, m_errBuf);
    // Several threads resolve names at once; libcurl must not use signals for its time-outs.
    setOpt(CURLOPT_NOSIGNAL, 1L);
    // No call may hang for ever on a peer that accepts and then says nothing (see the limits).
    const Limits limits = ThreadInet::limits();
    setOpt(CURLOPT_CONNECTTIMEOUT, limits.connectSecs);
    setOpt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOpt(CURLOPT_LOW_SPEED_TIME, limits.stallSecs);
    setOpt(CURLOPT_TIMEOUT, limits.callDeadlineSecs);
    if (g_LogVerbose) {
        setOpt(CURLOPT_VERBOSE, 1L);
        setOpt(CURLOPT_DEBUGFUNCTION, &debugCallback);
        std::ostringstream features;
        features << std::hex << curl_version_info(CURLVERSION_NOW)->features;
        Log::line(LogPriority::Trace) << "ThreadInet handle " << static_cast<void*>(m_curl.get())
                                      << " initialized. Curl features: 0x" << features.str();
    }
    if (!mode.direct)
        setOpt(CURLOPT_SHARE, globals().share);
    const std::string agent = Platform::inst().exeName().string() + ":" + cfg.agentTag();
    setOpt(CURLOPT_USERAGENT, agent.c_str());
    setOpt(CURLOPT_ACCEPT_ENCODING, "");
    setOpt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // The system's CA bundle is trusted; a private CA (a test server, a company's own
    // interception proxy) is added by pointing CORVANE_CA_BUNDLE at its PEM file.
    if (const std::optional<std::string> caFile = envNonEmpty("CORVANE_CA_BUNDLE"))
        setOpt(CURLOPT_CAINFO, caFile->c_str());
    buildHeaderSets();
    chkCurlRes(useHeaders(Headers::Plain));

    if (!cfg.useProxy() || mode.direct) {
        setOpt(CURLOPT_PROXY, "");
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet proxy disabled.";
        return;
    }
    if (!cfg.useDefaultProxy()) {
        setOpt(CURLOPT_PROXY, cfg.proxyUri().c_str());
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet using proxy " << maskSecrets(cfg.proxyUri());
    } else if (!initDefaultProxy(cfg)) {
        setOpt(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NONE));
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet proxy authentication disabled.";
        return;
    }
    initProxyAuth(cfg);
}

bool ThreadInet::initDefaultProxy(const InetCfg& cfg)
{
    const auto proxies = systemProxiesFor(cfg.srvSiteUrl(""));
    if (!proxies)
        throw Exc("ThreadInet failed to get handle to default proxy configuration!");
    auto chosen =
        std::find_if(proxies->begin(), proxies->end(), [](const std::string& p) { return p.starts_with("http"); });
    if (g_LogVerbose)
        for (auto it = proxies->begin(); it != chosen; ++it)
            Log::line(LogPriority::Trace) << "proxy url found:" << maskSecrets(*it);
    if (chosen == proxies->end()) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "proxy url search found " << proxies->size() << " proxi urls";
        chosen = proxies->begin();
    }
    if (chosen == proxies->end() || chosen->starts_with("direct")) {
        // Empty, not unset: libcurl must not pick a proxy from the environment on its own
        // after the system configuration said "direct".
        setOpt(CURLOPT_PROXY, "");
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet could not find proxy configuration in user settings.";
        return false;
    }
    setOpt(CURLOPT_PROXY, chosen->c_str());
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "ThreadInet using proxy from system/user configuration. Proxy URL: "
                                      << maskSecrets(*chosen);
    return true;
}

void ThreadInet::initProxyAuth(const InetCfg& cfg)
{
    if (!cfg.authWithProxy()) {
        setOpt(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NONE));
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet proxy authentication disabled.";
    } else if (cfg.useAccountCreds()) {
        setOpt(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        setOpt(CURLOPT_PROXYUSERPWD, ":");
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "ThreadInet proxy authentication using default credentials.";
    } else {
        setOpt(CURLOPT_PROXYAUTH, curlProxyAuth(cfg.proxyAuthMethodEnum()));
        // libcurl decodes both halves, so a colon or percent sign in either survives.
        const std::string creds = urlEncode(cfg.proxyUser()) + ":" + urlEncode(cfg.proxyPassword());
        setOpt(CURLOPT_PROXYUSERPWD, creds.c_str());
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "ThreadInet proxy authentication using specific user (" << cfg.proxyUser() << ") credentials.";
    }
}

std::string ThreadInet::urlEncodeC(const char* bytes, std::size_t length) const
{
    return Inet::urlEncode(std::string_view(bytes, length));
}

void ThreadInet::chkCurlRes(CURLcode code) const
{
    if (code == CURLE_OK)
        return;
    std::string message = curl_easy_strerror(code);
    if (m_errBuf[0] != '\0')
        message += std::string(". Details: ") + m_errBuf;
    throw Exc(message, -static_cast<long>(code));
}

void ThreadInet::appendLine(HeaderList& list, const char* line) const
{
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (!longer)
        chkCurlRes(CURLE_OUT_OF_MEMORY);
    (void)list.release(); // now part of the longer list
    list.reset(longer);
}

void ThreadInet::buildHeaderSets()
{
    const std::initializer_list<const char*> lines[HEADER_SETS] = {
        {"Expect:"},
        {"Expect:", "Content-Type: application/json"},
        {"Expect:", "Content-Type:"},
    };
    for (std::size_t set = 0; set < HEADER_SETS; ++set) {
        m_headerSets[set].reset();
        for (const char* line : lines[set])
            appendLine(m_headerSets[set], line);
    }
}

CURLcode ThreadInet::useHeaders(Headers set) noexcept
{
    const CURLcode res =
        curl_easy_setopt(m_curl.get(), CURLOPT_HTTPHEADER, m_headerSets[static_cast<std::size_t>(set)].get());
    m_requestHeaders.reset();
    return res;
}

void ThreadInet::useHeadersWith(Headers set, const std::string& line)
{
    HeaderList list;
    for (const curl_slist* entry = m_headerSets[static_cast<std::size_t>(set)].get(); entry; entry = entry->next)
        appendLine(list, entry->data);
    appendLine(list, line.c_str());
    setOpt(CURLOPT_HTTPHEADER, list.get());
    m_requestHeaders = std::move(list);
}

void shutdown()
{
    Globals& g = globals();
    std::lock_guard lock(g.m_instsMutex);
    g.m_insts.clear();
    ++g.generation;
}

void threadShutdown()
{
    Globals& g = globals();
    if (!t_slot.inst || t_slot.generation != g.generation.load()) {
        t_slot = {};
        return;
    }
    std::lock_guard lock(g.m_instsMutex);
    g.m_insts.remove_if([](const std::unique_ptr<ThreadInet>& p) { return p.get() == t_slot.inst; });
    t_slot = {};
}

} // namespace Inet
