#include "foundation/inet/ThreadInet.h"

#include "foundation/inet/Secrets.h"
#include "foundation/inet/SystemProxy.h"
#include "foundation/inet/UrlEncode.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Environment.h"
#include "foundation/platform/ProductPaths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include <curl/curl.h>

namespace Inet {

namespace {

// Process-wide state: libcurl's globals and the cache shared by all handles. Every handle holds
// it, so it goes with the last one (at exit, the registry's handles go after it is let go).
struct CurlGlobals {
    CurlGlobals()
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
    ~CurlGlobals()
    {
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
};

// Set up once, when the first handle is made.
std::shared_ptr<CurlGlobals> curlGlobals()
{
    static const std::shared_ptr<CurlGlobals> globals = std::make_shared<CurlGlobals>();
    return globals;
}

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

// The header lists of HeaderSet, in its order.
constexpr std::size_t HEADER_SETS = 3;

struct CurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

Exc curlError(CURLcode code, const std::string& details)
{
    std::string message = curl_easy_strerror(code);
    if (!details.empty())
        message += ". Details: " + details;
    return Exc(message, -static_cast<long>(code));
}

// What the callbacks of a running transfer see.
struct Running {
    const Transfer& transfer;
    CURL* curl;
};

std::size_t takeReply(char* data, std::size_t size, std::size_t count, void* running)
{
    const auto& r = *static_cast<const Running*>(running);
    const std::size_t bytes = size * count;
    if (!r.transfer.takeReply)
        return bytes;
    long status = 0;
    if (curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        status = 0;
    return r.transfer.takeReply(status, data, bytes) ? bytes : CURL_WRITEFUNC_ERROR;
}

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* running)
{
    const std::optional<std::size_t> given =
        static_cast<const Running*>(running)->transfer.readBody(buffer, size * count);
    return given ? *given : CURL_READFUNC_ABORT;
}

int checkProgress(void* running, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    const auto bytes = [](curl_off_t count) { return static_cast<std::uint64_t>(std::max<curl_off_t>(count, 0)); };
    return static_cast<const Running*>(running)->transfer.goOn(bytes(received), bytes(sent)) ? 0 : 1;
}

} // namespace

// A libcurl handle with its error buffer and header lists.
struct ThreadInet::Handle {
    Handle() : curl(curl_easy_init())
    {
        if (!curl)
            throw Exc("Failed to initialize the ThreadInet!");
    }

    template <class T> void setOpt(CURLoption option, T value) const
    {
        chkCurlRes(curl_easy_setopt(curl.get(), option, value));
    }
    // For the reset after a transfer, where a failure changes nothing that matters.
    template <class T> void setOptUnchecked(CURLoption option, T value) const noexcept
    {
        (void)curl_easy_setopt(curl.get(), option, value);
    }
    // A libcurl failure as Inet::Exc: libcurl's text, the handle's details, the code negated.
    void chkCurlRes(CURLcode code) const
    {
        if (code != CURLE_OK)
            throw failure(code);
    }
    Exc failure(CURLcode code) const { return curlError(code, errBuf); }

    void applyCfg(const InetCfg& cfg, InitMode mode);
    bool initDefaultProxy(const InetCfg& cfg);
    void initProxyAuth(const InetCfg& cfg);
    void appendLine(HeaderList& list, const char* line) const;
    void buildHeaderSets();
    // Every list has "Expect:" (no request waits for "100 Continue").
    void useHeaders(HeaderSet set) const
    {
        setOpt(CURLOPT_HTTPHEADER, headerSets[static_cast<std::size_t>(set)].get());
    }
    // The set with one more line: the list, which must outlive the transfer.
    HeaderList headersWith(HeaderSet set, const std::string& line) const;
    void setBody(const Transfer& transfer, Running& running) const;
    void setMail(const MailEnvelope& mail, HeaderList& recipients) const;
    // Takes away every setting of a transfer: the next one may be anything.
    void resetTransfer() const noexcept;

    const std::shared_ptr<CurlGlobals> globals = curlGlobals();
    const std::unique_ptr<CURL, CurlCleanup> curl;
    char errBuf[CURL_ERROR_SIZE] = {};
    HeaderList headerSets[HEADER_SETS];
    long callDeadlineSecs = 0;
};

ThreadInet::ThreadInet() = default;
ThreadInet::~ThreadInet() = default;

InitMode ThreadInet::init(const InetCfg& cfg, InitMode mode)
{
    if (m_handle && !initNeeded(mode))
        return m_mode;
    if (m_handle) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Releasing ThreadInet handle " << static_cast<void*>(m_handle->curl.get());
        m_handle.reset();
    }
    const InitMode previous = m_mode;
    // A handle left half set up must not pass for one of the previous mode.
    m_mode = {};
    auto handle = std::make_unique<Handle>();
    handle->applyCfg(cfg, mode);
    m_handle = std::move(handle);
    m_mode = mode;
    return previous;
}

void ThreadInet::limitCalls(long seconds)
{
    if (!m_handle)
        throw curlError(CURLE_BAD_FUNCTION_ARGUMENT, {});
    m_handle->setOpt(CURLOPT_CONNECTTIMEOUT, seconds);
    m_handle->setOpt(CURLOPT_TIMEOUT, seconds);
    m_handle->callDeadlineSecs = seconds;
}

void ThreadInet::Handle::applyCfg(const InetCfg& cfg, InitMode mode)
{
    errBuf[0] = '\0';
    setOpt(CURLOPT_ERRORBUFFER, errBuf);
    // Several threads resolve names at once; libcurl must not use signals for its time-outs.
    setOpt(CURLOPT_NOSIGNAL, 1L);
    // No call may hang for ever on a peer that accepts and then says nothing (see the limits).
    const Limits limits = ThreadInet::limits();
    callDeadlineSecs = limits.callDeadlineSecs;
    setOpt(CURLOPT_CONNECTTIMEOUT, limits.connectSecs);
    setOpt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOpt(CURLOPT_LOW_SPEED_TIME, limits.stallSecs);
    setOpt(CURLOPT_TIMEOUT, callDeadlineSecs);
    if (g_LogVerbose) {
        setOpt(CURLOPT_VERBOSE, 1L);
        setOpt(CURLOPT_DEBUGFUNCTION, &debugCallback);
        std::ostringstream features;
        features << std::hex << curl_version_info(CURLVERSION_NOW)->features;
        Log::line(LogPriority::Trace) << "ThreadInet handle " << static_cast<void*>(curl.get())
                                      << " initialized. Curl features: 0x" << features.str();
    }
    if (!mode.direct)
        setOpt(CURLOPT_SHARE, globals->share);
    const std::string agent = ProductPaths::exeName().string() + ":" + cfg.agentTag();
    setOpt(CURLOPT_USERAGENT, agent.c_str());
    setOpt(CURLOPT_ACCEPT_ENCODING, "");
    setOpt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // The system's CA bundle is trusted; a private CA (a test server, a company's own
    // interception proxy) is added by pointing CORVANE_CA_BUNDLE at its PEM file.
    if (const std::optional<std::string> caFile = envNonEmpty("CORVANE_CA_BUNDLE"))
        setOpt(CURLOPT_CAINFO, caFile->c_str());
    buildHeaderSets();
    useHeaders(HeaderSet::Plain);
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

bool ThreadInet::Handle::initDefaultProxy(const InetCfg& cfg)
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

void ThreadInet::Handle::initProxyAuth(const InetCfg& cfg)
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
        const std::string creds = Inet::urlEncode(cfg.proxyUser()) + ":" + Inet::urlEncode(cfg.proxyPassword());
        setOpt(CURLOPT_PROXYUSERPWD, creds.c_str());
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "ThreadInet proxy authentication using specific user (" << cfg.proxyUser() << ") credentials.";
    }
}

void ThreadInet::Handle::appendLine(HeaderList& list, const char* line) const
{
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (!longer)
        chkCurlRes(CURLE_OUT_OF_MEMORY);
    (void)list.release(); // now part of the longer list
    list.reset(longer);
}

void ThreadInet::Handle::buildHeaderSets()
{
    const std::initializer_list<const char*> lines[HEADER_SETS] = {
        {"Expect:"},
        {"Expect:", "Content-Type: application/json"},
        {"Expect:", "Content-Type:"},
    };
    for (std::size_t set = 0; set < HEADER_SETS; ++set) {
        headerSets[set].reset();
        for (const char* line : lines[set])
            appendLine(headerSets[set], line);
    }
}

HeaderList ThreadInet::Handle::headersWith(HeaderSet set, const std::string& line) const
{
    HeaderList list;
    for (const curl_slist* entry = headerSets[static_cast<std::size_t>(set)].get(); entry; entry = entry->next)
        appendLine(list, entry->data);
    appendLine(list, line.c_str());
    setOpt(CURLOPT_HTTPHEADER, list.get());
    return list;
}

void ThreadInet::Handle::setBody(const Transfer& transfer, Running& running) const
{
    if (transfer.wholeBody) {
        // Request data of less than 64 KiB leaves with the request's head in one send.
        if (transfer.method == Transfer::Method::Put)
            setOpt(CURLOPT_CUSTOMREQUEST, "PUT");
        setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.wholeBody->size()));
        setOpt(CURLOPT_POSTFIELDS, transfer.wholeBody->data());
    } else if (transfer.readBody) {
        setOpt(CURLOPT_UPLOAD, 1L);
        if (transfer.method != Transfer::Method::Mail)
            setOpt(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.streamedBytes));
        setOpt(CURLOPT_READDATA, &running);
        setOpt(CURLOPT_READFUNCTION, &readBody);
    }
}

void ThreadInet::Handle::setMail(const MailEnvelope& mail, HeaderList& recipients) const
{
    for (const std::string& address : mail.recipients)
        appendLine(recipients, address.c_str());
    setOpt(CURLOPT_MAIL_FROM, mail.sender.c_str());
    setOpt(CURLOPT_MAIL_RCPT, recipients.get());
    if (mail.overTls)
        setOpt(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (mail.login == MailEnvelope::Login::DefaultCredentials) {
        setOpt(CURLOPT_USERPWD, ":");
    } else if (mail.login == MailEnvelope::Login::UserPassword) {
        setOpt(CURLOPT_USERNAME, mail.user.c_str());
        setOpt(CURLOPT_PASSWORD, mail.password.c_str());
    }
}

void ThreadInet::Handle::resetTransfer() const noexcept
{
    setOptUnchecked(CURLOPT_WRITEDATA, nullptr);
    setOptUnchecked(CURLOPT_WRITEFUNCTION, nullptr);
    setOptUnchecked(CURLOPT_NOPROGRESS, 1L);
    setOptUnchecked(CURLOPT_XFERINFOFUNCTION, nullptr);
    setOptUnchecked(CURLOPT_XFERINFODATA, nullptr);
    setOptUnchecked(CURLOPT_UPLOAD, 0L);
    setOptUnchecked(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    setOptUnchecked(CURLOPT_READDATA, nullptr);
    setOptUnchecked(CURLOPT_READFUNCTION, nullptr);
    setOptUnchecked(CURLOPT_CUSTOMREQUEST, nullptr);
    // Setting the post data, even to nothing, leaves the handle on POST; the next call may be a GET.
    setOptUnchecked(CURLOPT_POSTFIELDS, nullptr);
    setOptUnchecked(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    setOptUnchecked(CURLOPT_HTTPGET, 1L);
    setOptUnchecked(CURLOPT_TIMEOUT, callDeadlineSecs);
    setOptUnchecked(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOptUnchecked(CURLOPT_HTTPHEADER, headerSets[static_cast<std::size_t>(HeaderSet::Plain)].get());
    setOptUnchecked(CURLOPT_MAIL_FROM, nullptr);
    setOptUnchecked(CURLOPT_MAIL_RCPT, nullptr);
    setOptUnchecked(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    setOptUnchecked(CURLOPT_USERPWD, nullptr);
}

TransferOutcome ThreadInet::perform(const Transfer& transfer)
{
    // As libcurl answers an option set on no handle at all.
    if (!m_handle)
        throw curlError(CURLE_BAD_FUNCTION_ARGUMENT, {});
    const Handle& h = *m_handle;
    Running running{transfer, h.curl.get()};
    // Both lists outlive the transfer's settings, which the guard takes away first.
    HeaderList requestHeaders;
    HeaderList recipients;
    const std::unique_ptr<const Handle, void (*)(const Handle*)> reset(
        &h, [](const Handle* handle) { handle->resetTransfer(); });
    h.setOpt(CURLOPT_WRITEDATA, &running);
    h.setOpt(CURLOPT_WRITEFUNCTION, &takeReply);
    if (transfer.goOn) {
        h.setOpt(CURLOPT_XFERINFODATA, &running);
        h.setOpt(CURLOPT_XFERINFOFUNCTION, &checkProgress);
        h.setOpt(CURLOPT_NOPROGRESS, 0L);
    }
    if (transfer.method == Transfer::Method::PropFind)
        h.setOpt(CURLOPT_CUSTOMREQUEST, "PROPFIND");
    h.setBody(transfer, running);
    if (transfer.mail)
        h.setMail(*transfer.mail, recipients);
    if (transfer.noDeadline)
        h.setOpt(CURLOPT_TIMEOUT, 0L);
    h.setOpt(CURLOPT_LOW_SPEED_LIMIT, transfer.minBytesPerSec);
    if (transfer.extraHeader.empty())
        h.useHeaders(transfer.headers);
    else
        requestHeaders = h.headersWith(transfer.headers, transfer.extraHeader);
    h.setOpt(CURLOPT_URL, transfer.url.c_str());

    TransferOutcome outcome;
    if (const CURLcode performed = curl_easy_perform(h.curl.get()); performed != CURLE_OK)
        outcome.failure = h.failure(performed);
    if (curl_easy_getinfo(h.curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status) != CURLE_OK)
        outcome.status = 0;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(h.curl.get(), CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK)
        outcome.bytesSent = static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0));
    return outcome;
}

Exc ThreadInet::transferError(TransferError error, const std::string& details)
{
    return curlError(error == TransferError::Aborted ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT, details);
}

} // namespace Inet
