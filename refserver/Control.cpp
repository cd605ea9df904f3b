// The control endpoint: fault injection and the request log, for tests.
//
// It answers loopback clients only (others get 403). Every command is a POST /_control with one
// JSON object whose "action" names it. Unless said otherwise a fault applies once; "count": k
// makes it apply to the next k matching requests, and a negative count until "reset". Faults of
// the same action are used in the order they were given. Any fault takes the optional filters
// "method" (HTTP method, e.g. "PUT"), "rpc" (JSON-RPC method, e.g. "propfind") and "path" (text
// the decoded request path must contain, e.g. a file name), which narrow the requests it hits.
// "chance": p (a number from 0 to 1) makes a fault hit a matching request only with that
// probability (the others pass untouched and use up nothing): with "count": -1, random failures
// on a share of the requests.
// Requests to /_control themselves are never faulted nor logged.
//
//   {"action":"reset"}                              forget every fault and the request log
//   {"action":"clear_log"}                          forget the request log only
//   {"action":"drop", "after_bytes":N, "count":k}   the next k PUTs store at most N body bytes,
//                                                   then the connection is closed without a reply
//   {"action":"status", "status":S, "body":"text"}  answer the next matching request with HTTP
//                                                   status S (and the optional body) instead of
//                                                   handling it; a PUT so answered stores nothing
//   {"action":"delay", "ms":M}                      hold the reply of the next matching request
//                                                   for M milliseconds (after its work is done)
//   {"action":"retry_after", "retry_after":R}       the next "propfind" answers {"retry_after":R}
//   {"action":"drip", "bytes_per_sec":R,            answer the next matching request with status
//    "bytes":N}                                     200 and a JSON-looking body sent at R bytes a
//                                                   second (R may be a fraction), N bytes in all or
//                                                   without end when N is missing; then close
//   {"action":"huge_reply", "bytes":N,              answer the next matching request with status
//    "gzip":true, "shape":"objects"}                200 and a JSON-looking body of N bytes, sent as
//                                                   fast as the client reads it, gzip-encoded
//                                                   ("Content-Encoding: gzip") when asked; then close.
//                                                   The body is a string that never ends; with
//                                                   "shape":"objects" (N >= 2) a whole array of
//                                                   empty objects, [{},{},...,{}]; with
//                                                   "shape":"blank" spaces only
//   {"action":"reconfig", "reconfig":{...}}         the next successful "get_session" also
//                                                   carries "reconfig": that object
//   {"action":"session_id", "id":"TEXT"}            the next successful "get_session" answers
//                                                   "session_id": TEXT in place of the id of the
//                                                   session it opened (which no call then finds)
//   {"action":"session_state", "result":"TEXT",     the next "session_state" answers with
//    "name":"file", "sz":N, "sha1":"hex",           "result" TEXT instead of "OK", and/or reports
//    "omit":true, "extra":{...}}                    for the file "name" (every file when no name)
//                                                   the size N or the digest hex, or leaves it out
//                                                   ("omit"), and/or adds the element "extra"
//
//   GET /_control      {"faults":[the pending fault commands, each with its "remaining" count]}
//   GET /_control/log  {"entries":[...]} oldest first, at most the last 10000 requests; each
//                      entry: "seq", "time" (ms since 1970), "client", "method", "target" (as
//                      sent), "path" (decoded), "headers" (object, names as sent), "status"
//                      (the HTTP status answered, 0 when the connection was dropped), and, as
//                      they apply: "json" (the parsed body of a JSON-RPC call), "body" (the text
//                      of a JSON-RPC body that is not JSON, cut at 4096 bytes), "rpc" (its
//                      method), "stored" (body bytes a PUT stored), "fault" (what was injected),
//                      "error" (why a request failed).

#include "Control.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace refsrv {

namespace {

const char* const kActions[] = {"drop",          "status", "delay",      "retry_after", "reconfig",
                                "session_state", "drip",   "huge_reply", "session_id"};

bool matches(const json_t* params, const RequestFacts& facts)
{
    if (auto m = jsonString(params, "method")) {
        std::string want = *m;
        std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::toupper(c); });
        if (want != facts.method)
            return false;
    }
    if (auto rpc = jsonString(params, "rpc"); rpc && *rpc != facts.rpc)
        return false;
    if (auto path = jsonString(params, "path"); path && facts.path.find(*path) == std::string::npos)
        return false;
    return true;
}

Json reply(const char* error = nullptr)
{
    if (!error)
        return jsonOwn(json_pack("{s:b}", "ok", 1));
    return jsonOwn(json_pack("{s:b, s:s}", "ok", 0, "error", error));
}

} // namespace

Json Control::command(const json_t* body)
{
    if (!json_is_object(body))
        return reply("the command must be a JSON object");
    auto action = jsonString(body, "action");
    if (!action)
        return reply("missing \"action\"");
    std::lock_guard lock(m_mutex);
    if (*action == "reset") {
        m_faults.clear();
        m_log.clear();
        return reply();
    }
    if (*action == "clear_log") {
        m_log.clear();
        return reply();
    }
    if (std::find(std::begin(kActions), std::end(kActions), *action) == std::end(kActions))
        return reply("unknown action");

    const json_t* count = json_object_get(body, "count");
    if (count && !json_is_integer(count))
        return reply("\"count\" must be an integer");
    const json_t* chance = json_object_get(body, "chance");
    if (chance && (!json_is_number(chance) || json_number_value(chance) < 0 || json_number_value(chance) > 1))
        return reply("\"chance\" must be a number from 0 to 1");
    auto need = [&](const char* key, bool (*check)(const json_t*)) { return check(json_object_get(body, key)); };
    auto isInt = [](const json_t* v) { return bool(json_is_integer(v)); };
    auto isObject = [](const json_t* v) { return bool(json_is_object(v)); };
    if (*action == "drop" &&
        (!need("after_bytes", isInt) || json_integer_value(json_object_get(body, "after_bytes")) < 0))
        return reply("\"after_bytes\" must be an integer >= 0");
    if (*action == "status") {
        json_int_t s = json_integer_value(json_object_get(body, "status"));
        if (!need("status", isInt) || s < 100 || s > 599)
            return reply("\"status\" must be an HTTP status");
    }
    if (*action == "delay" && (!need("ms", isInt) || json_integer_value(json_object_get(body, "ms")) < 0))
        return reply("\"ms\" must be an integer >= 0");
    if (*action == "retry_after" && !need("retry_after", isInt))
        return reply("\"retry_after\" must be an integer");
    if (*action == "reconfig" && !need("reconfig", isObject))
        return reply("\"reconfig\" must be an object");
    if (*action == "session_id" && !json_is_string(json_object_get(body, "id")))
        return reply("\"id\" must be a string");
    const json_t* rate = json_object_get(body, "bytes_per_sec");
    if (*action == "drip" && (!json_is_number(rate) || json_number_value(rate) <= 0))
        return reply("\"bytes_per_sec\" must be a number > 0");
    const json_t* bytes = json_object_get(body, "bytes");
    if ((*action == "huge_reply" || bytes) && (!json_is_integer(bytes) || json_integer_value(bytes) < 0))
        return reply("\"bytes\" must be an integer >= 0");
    const json_t* shape = json_object_get(body, "shape");
    const std::string shapeName = json_is_string(shape) ? json_string_value(shape) : "";
    if (shape && !(shapeName == "blank" || (shapeName == "objects" && json_integer_value(bytes) >= 2)))
        return reply("\"shape\" must be \"blank\" or \"objects\" (with \"bytes\" >= 2)");

    Fault f;
    f.action = *action;
    f.remaining = count ? json_integer_value(count) : 1;
    f.chance = chance ? json_number_value(chance) : 1.0;
    if (f.remaining == 0)
        return reply();
    f.params = jsonOwn(json_deep_copy(body));
    m_faults.push_back(std::move(f));
    return reply();
}

Json Control::pending()
{
    std::lock_guard lock(m_mutex);
    Json list = jsonOwn(json_array());
    for (const Fault& f : m_faults) {
        json_t* item = json_deep_copy(f.params.get());
        json_object_set_new(item, "remaining", json_integer(f.remaining));
        json_array_append_new(list.get(), item);
    }
    return jsonOwn(json_pack("{s:O}", "faults", list.get()));
}

Json Control::log()
{
    std::lock_guard lock(m_mutex);
    Json list = jsonOwn(json_array());
    for (const Json& e : m_log)
        json_array_append_new(list.get(), json_deep_copy(e.get()));
    return jsonOwn(json_pack("{s:O}", "entries", list.get()));
}

void Control::record(Json entry)
{
    std::lock_guard lock(m_mutex);
    json_object_set_new(entry.get(), "seq", json_integer(json_int_t(++m_seq)));
    m_log.push_back(std::move(entry));
    while (m_log.size() > 10000)
        m_log.pop_front();
}

Json Control::take(const char* action, const RequestFacts& facts)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->action != action || !matches(it->params.get(), facts))
            continue;
        if (it->chance < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(m_random) >= it->chance)
            continue;
        Json params = jsonCopy(it->params.get());
        if (it->remaining > 0 && --it->remaining == 0)
            m_faults.erase(it);
        return params;
    }
    return nullptr;
}

std::optional<unsigned> Control::takeStatus(const RequestFacts& facts, std::string* body)
{
    Json f = take("status", facts);
    if (!f)
        return std::nullopt;
    if (body)
        *body = jsonString(f.get(), "body").value_or("");
    return unsigned(json_integer_value(json_object_get(f.get(), "status")));
}

std::optional<int64_t> Control::takeDelayMs(const RequestFacts& facts)
{
    Json f = take("delay", facts);
    if (!f)
        return std::nullopt;
    return json_integer_value(json_object_get(f.get(), "ms"));
}

std::optional<uint64_t> Control::takeDrop(const RequestFacts& facts)
{
    Json f = take("drop", facts);
    if (!f)
        return std::nullopt;
    return uint64_t(json_integer_value(json_object_get(f.get(), "after_bytes")));
}

std::optional<int64_t> Control::takeRetryAfter(const RequestFacts& facts)
{
    Json f = take("retry_after", facts);
    if (!f)
        return std::nullopt;
    return json_integer_value(json_object_get(f.get(), "retry_after"));
}

Json Control::takeReconfig(const RequestFacts& facts)
{
    Json f = take("reconfig", facts);
    if (!f)
        return nullptr;
    return jsonShare(json_object_get(f.get(), "reconfig"));
}

std::optional<std::string> Control::takeSessionId(const RequestFacts& facts)
{
    Json f = take("session_id", facts);
    if (!f)
        return std::nullopt;
    const json_t* id = json_object_get(f.get(), "id");
    return std::string(json_string_value(id), json_string_length(id));
}

Json Control::takeSessionState(const RequestFacts& facts) { return take("session_state", facts); }

Json Control::takeReplyBodyFault(const RequestFacts& facts)
{
    if (Json f = take("drip", facts))
        return f;
    return take("huge_reply", facts);
}

} // namespace refsrv
