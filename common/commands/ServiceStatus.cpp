/*
 * Turns pause reasons and service totals into the JSON members of the "Is Running" answer and
 * back, and words them for people. The toJson methods write optional members only when they hold
 * something. The fromJson methods read leniently: anything not an object gives the defaults,
 * members of the wrong type are skipped, most negative integers become 0, text passes through
 * escapeControls, and lists are cut at MAX_WAITING_NAMES or MAX_RELOAD_FINDINGS. describe,
 * whenText, distanceText and uploadNote build one-line texts, all measured against a `now` the
 * caller gives, in seconds since 1970.
 */
#include "common/commands/ServiceStatus.h"

#include "foundation/platform/LocalTime.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <utility>

namespace Ipc {

namespace {

// One table serves both directions: label() searches it by kind and fromJson by text. A kind left
// out of it is written as "unknown" and read back as Unknown.
constexpr std::array KIND_LABELS{
    std::pair{PauseReason::Kind::Unknown, "unknown"},
    std::pair{PauseReason::Kind::Administrator, "administrator"},
    std::pair{PauseReason::Kind::Server, "server"},
    std::pair{PauseReason::Kind::MissingKeys, "missing_keys"},
    std::pair{PauseReason::Kind::InvalidConfiguration, "invalid_configuration"},
    std::pair{PauseReason::Kind::UnprotectedLinks, "unprotected_links"},
};

// Uses the largest unit that still shows at least 2 of it, rounding down: 119 gives "119 s", 120
// gives "2 min", 7199 gives "119 min", 7200 gives "2 h" and 172800 gives "2 days".
std::string span(std::int64_t secs)
{
    if (secs < 120)
        return std::to_string(secs) + " s";
    if (secs < 2 * 3600)
        return std::to_string(secs / 60) + " min";
    if (secs < 2 * 86400)
        return std::to_string(secs / 3600) + " h";
    return std::to_string(secs / 86400) + " days";
}

} // namespace

const char* PauseReason::label(Kind kind)
{
    for (const auto& [k, text] : KIND_LABELS)
        if (k == kind)
            return text;
    return "unknown";
}

json::Object PauseReason::toJson() const
{
    json::Object o;
    o.set("reason", label(kind));
    // An `until` of 0 means the pause lasts until it is lifted, so the member is left out.
    if (until > 0)
        o.set("until", static_cast<long long>(until));
    if (!missingKeys.empty()) {
        json::Array keys;
        for (const std::string& key : missingKeys)
            keys.append(key);
        o.set("missingKeys", keys);
    }
    if (!detail.empty())
        o.set("detail", detail);
    if (since > 0)
        o.set("since", static_cast<long long>(since));
    if (!by.empty())
        o.set("by", by);
    return o;
}

PauseReason PauseReason::fromJson(const json::Value& pause)
{
    PauseReason r;
    if (!pause.isObject())
        return r;
    const json::Object o = pause.asObject();
    // A missing or unknown reason matches no label and leaves kind Unknown, so a reason this
    // client does not know reads as "no reason given".
    const std::string reason = o.get("reason").strOrEmpty();
    for (const auto& [k, text] : KIND_LABELS)
        if (reason == text)
            r.kind = k;
    // A non-integer is skipped and a negative value becomes 0, which reads as "until lifted".
    if (o.get("until").isInteger())
        r.until = std::max<std::int64_t>(o.get("until").intOrZero(), 0);
    const json::Value keys = o.get("missingKeys");
    if (keys.isArray()) {
        const json::Array list = keys.asArray();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (const std::string key = list.at(i).strOrEmpty(); !key.empty())
                r.missingKeys.push_back(escapeControls(key));
    }
    r.detail = escapeControls(o.get("detail").strOrEmpty());
    if (o.get("since").isInteger())
        r.since = std::max<std::int64_t>(o.get("since").intOrZero(), 0);
    r.by = escapeControls(o.get("by").strOrEmpty());
    return r;
}

json::Object ServiceTotals::toJson() const
{
    json::Object o;
    // These four are always written. The members after them appear only when set.
    o.set("version", version)
        .set("started", static_cast<long long>(started))
        .set("documents", static_cast<long long>(documents))
        .set("bytes", static_cast<long long>(bytes));
    if (lastSuccess > 0)
        o.set("lastSuccess", static_cast<long long>(lastSuccess));
    // A limit of -1 means none and is left out. A limit of 0 (held) is written. bandwidthUntil is
    // written only together with a limit.
    if (bandwidthLimit >= 0)
        o.set("bandwidthLimit", static_cast<long long>(bandwidthLimit));
    if (bandwidthLimit >= 0 && bandwidthUntil > 0)
        o.set("bandwidthUntil", static_cast<long long>(bandwidthUntil));
    json::Object names;
    // waitingJson fills `names` for exactly the folders it counts, so both objects carry the same
    // keys. waitingNames is written even when it is empty.
    o.set("waiting", waitingJson(&names)).set("waitingNames", names);
    if (const std::optional<json::Object> reload = lastReloadJson())
        o.set("lastReload", *reload);
    return o;
}

std::optional<json::Object> ServiceTotals::lastReloadJson() const
{
    if (!lastReload)
        return std::nullopt;
    json::Array findings;
    for (const std::string& finding : lastReload->findings)
        findings.append(finding);
    json::Object o;
    o.set("at", static_cast<long long>(lastReload->at))
        .set("file", lastReload->file)
        .set("result", lastReload->result)
        .set("findings", findings);
    return o;
}

json::Object ServiceTotals::waitingJson(json::Object* names) const
{
    json::Object counts;
    for (const auto& [folder, waiting] : {std::pair{"incoming", &incoming}, {"outgoing", &outgoing}}) {
        // A count of -1 is unknown, so that folder gets neither a count nor names.
        if (waiting->count < 0)
            continue;
        counts.set(folder, static_cast<long long>(waiting->count));
        if (names) {
            json::Array list;
            for (const std::string& name : waiting->names)
                list.append(name);
            names->set(folder, list);
        }
    }
    return counts;
}

ServiceTotals ServiceTotals::fromJson(const json::Value& totals)
{
    ServiceTotals t;
    if (!totals.isObject())
        return t;
    const json::Object o = totals.asObject();
    t.version = escapeControls(o.get("version").strOrEmpty());
    // Missing, non-integer and negative values all read as 0, so the casts to unsigned below
    // cannot wrap.
    const auto count = [&o](const char* key) {
        const json::Value v = o.get(key);
        return v.isInteger() ? std::max<std::int64_t>(v.intOrZero(), 0) : 0;
    };
    t.started = count("started");
    t.documents = static_cast<std::uint64_t>(count("documents"));
    t.bytes = static_cast<std::uint64_t>(count("bytes"));
    t.lastSuccess = count("lastSuccess");
    // A missing, non-integer or negative limit leaves the default -1 (none).
    if (o.get("bandwidthLimit").isInteger() && o.get("bandwidthLimit").intOrZero() >= 0)
        t.bandwidthLimit = o.get("bandwidthLimit").intOrZero();
    t.bandwidthUntil = count("bandwidthUntil");
    const json::Value waiting = o.get("waiting");
    const json::Value names = o.get("waitingNames");
    for (const auto& [folder, into] : {std::pair{"incoming", &t.incoming}, {"outgoing", &t.outgoing}}) {
        // A folder missing from "waiting" keeps count -1, as from an older service. Its names are
        // read only once it has a count.
        const json::Value n = waiting.isObject() ? waiting.asObject().get(folder) : json::Value();
        if (!n.isInteger())
            continue;
        into->count = std::max<std::int64_t>(n.intOrZero(), 0);
        const json::Value list = names.isObject() ? names.asObject().get(folder) : json::Value();
        if (!list.isArray())
            continue;
        const json::Array shown = list.asArray();
        // Names past MAX_WAITING_NAMES are dropped, whatever the service sent.
        for (std::size_t i = 0; i < shown.size() && i < MAX_WAITING_NAMES; ++i)
            into->names.push_back(escapeControls(shown.at(i).strOrEmpty()));
    }
    // Any object yields a Reload, even one with members missing; `at` is clamped to 0 or more.
    if (const json::Value reload = o.get("lastReload"); reload.isObject()) {
        const json::Object r = reload.asObject();
        Reload shown;
        shown.at = std::max<std::int64_t>(r.get("at").intOrZero(), 0);
        shown.file = escapeControls(r.get("file").strOrEmpty());
        shown.result = escapeControls(r.get("result").strOrEmpty());
        if (const json::Value findings = r.get("findings"); findings.isArray()) {
            const json::Array list = findings.asArray();
            for (std::size_t i = 0; i < list.size() && i < MAX_RELOAD_FINDINGS; ++i)
                shown.findings.push_back(escapeControls(list.at(i).strOrEmpty()));
        }
        t.lastReload = std::move(shown);
    }
    return t;
}

// The texts follow the word "paused". For example, with by "ops" and since five minutes before
// now, the result is "by an administrator (ops) since <local time> (5 min ago)".
std::string PauseReason::describe(std::int64_t now) const
{
    switch (kind) {
    case Kind::Administrator: {
        std::string text = "by an administrator";
        if (!by.empty())
            text += " (" + by + ")";
        if (since > 0)
            text += " since " + whenText(since, now);
        return text + (detail.empty() ? "" : "; " + detail);
    }
    case Kind::Server:
        return until > 0 ? "by the upload server until " + whenText(until, now)
                         : std::string("by the upload server until it is resumed");
    case Kind::MissingKeys: {
        std::string keys;
        // Each key is quoted and the keys are joined by ", ": {a, b} gives "a", "b" with quotes
        // around each.
        for (const std::string& key : missingKeys)
            keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
        return "because the configuration lacks the account keys " + keys + (detail.empty() ? "" : " (" + detail + ")");
    }
    case Kind::InvalidConfiguration:
        return "because the configuration cannot be used" + (detail.empty() ? std::string() : ": " + detail);
    case Kind::UnprotectedLinks:
        return "because the kernel does not protect the shared Incoming folder" +
               (detail.empty() ? std::string() : ": " + detail);
    case Kind::Unknown:
        break;
    }
    // Reached for Unknown and for any value outside the enum.
    return "(no reason given: the service may be starting a run)";
}

std::string whenText(std::int64_t when, std::int64_t now)
{
    const std::time_t t = static_cast<std::time_t>(when);
    // If localTime fails, a zeroed tm is used, so a text is still formed.
    const std::tm local = localTime(t).value_or(std::tm{});
    std::ostringstream text;
    text << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << " (" << distanceText(when, now) << ")";
    return text.str();
}

std::string distanceText(std::int64_t when, std::int64_t now)
{
    // A moment equal to now counts as future: "in 0 s".
    return when >= now ? "in " + span(when - now) : span(now - when) + " ago";
}

// Joins up to three parts with "; ", in a fixed order: next attempt, last error, left out.
// Missing, zero or empty values add no part; for example, leftOut 1 with no other member gives "1
// entry left out (...)".
std::string uploadNote(const json::Object& entry, std::int64_t now)
{
    std::string note;
    const json::Value next = entry.get(UPLOAD_NEXT_ATTEMPT);
    if (next.isInteger() && next.intOrZero() > 0)
        note = "next attempt " + whenText(next.intOrZero(), now);
    const std::string error = escapeControls(entry.get(UPLOAD_LAST_ERROR).strOrEmpty());
    if (!error.empty())
        note += (note.empty() ? "" : "; ") + std::string("last error: ") + error;
    const std::int64_t leftOut = entry.get(UPLOAD_LEFT_OUT).intOrZero();
    if (leftOut > 0)
        note += (note.empty() ? "" : "; ") + std::to_string(leftOut) + (leftOut == 1 ? " entry" : " entries") +
                " left out (empty files, links; see the log)";
    return note;
}

} // namespace Ipc
