/*
 * Writes and reads the JSON bodies of the client-service commands: each serialize method fills the
 * object one side sends, and the matching deserialize method rebuilds the fields on the other
 * side. Optional fields are written only when they carry something and read back as defaults when
 * absent, so either side may leave them out. Responses are read leniently, with counts clamped and
 * names capped and escaped. Requests the handler relies on, Retry's names and ServerRequest's
 * members, are checked as they are read.
 */
#include "common/commands/Commands.h"

#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <algorithm>

namespace Ipc {

json::Object IsRunning::serializeResp()
{
    json::Object o;
    // Running and a pause reason exclude each other: the reason is sent only when the service is
    // not running.
    if (m_running)
        o.set(FIELD_RESP, true);
    else
        o.set(FIELD_PAUSE, m_pause.toJson());
    // An empty version stands for no totals set, so the field is left out, which is the same shape
    // an older service sends.
    if (!m_totals.version.empty())
        o.set(FIELD_TOTALS, m_totals.toJson());
    return o;
}

void IsRunning::deserializeResp(const json::Object& o)
{
    m_running = o.get(FIELD_RESP).isTrue();
    // The reason is reset when running, so a value left from an earlier read does not linger.
    m_pause = m_running ? PauseReason{} : PauseReason::fromJson(o.get(FIELD_PAUSE));
    m_totals = ServiceTotals::fromJson(o.get(FIELD_TOTALS));
}

json::Object SaveCfg::serializeReq()
{
    json::Object o = SettingsReqCmd::serializeReq();
    if (m_force)
        o.set(FIELD_FORCE, true);
    return o;
}

void SaveCfg::deserializeReq(const json::Object& o)
{
    // Beside the settings, not one of them: checked and saved without it.
    json::Object settings = o;
    // Read from a copy and erased there, so "force" is neither parsed as a setting nor kept among
    // the unknown keys that SentSettings carries along.
    m_force = settings.get(FIELD_FORCE).isTrue();
    settings.erase(FIELD_FORCE);
    SettingsReqCmd::deserializeReq(settings);
}

json::Object SaveCfg::serializeResp()
{
    json::Object o = m_resp.serialize();
    if (!m_deleting.empty())
        o.set(FIELD_DELETING, m_deleting);
    return o;
}

void SaveCfg::deserializeResp(const json::Object& o)
{
    m_resp = OkMsg::read(o);
    m_deleting = o.get(FIELD_DELETING).strOrEmpty();
}

json::Object Pause::serializeReq()
{
    json::Object o;
    if (m_delAll)
        o.set("delAll", true);
    return o;
}

json::Object Pause::serializeResp()
{
    json::Object o = Resume::serializeResp();
    // If either count is -1, only the Resume answer goes out.
    if (!m_discarded.known())
        return o;
    json::Object counts, names;
    // Both folders share one loop through member pointers; for example,
    // {"discarded":{"incoming":3,"outgoing":0},"discardedNames":{"incoming":["a","b","c"],"outgoing":[]}}.
    for (const auto& [folder, items] :
         {std::pair{"incoming", &m_discarded.incoming}, std::pair{"outgoing", &m_discarded.outgoing}}) {
        counts.set(folder, static_cast<long long>(items->count));
        json::Array list;
        for (const std::string& name : items->names)
            list.append(name);
        names.set(folder, list);
    }
    return o.set("discarded", counts).set("discardedNames", names);
}

void Pause::deserializeResp(const json::Object& o)
{
    Resume::deserializeResp(o);
    // Lenient: what cannot be read stays unknown.
    const json::Value counts = o.get("discarded");
    const json::Value names = o.get("discardedNames");
    for (const auto& [folder, into] :
         {std::pair{"incoming", &m_discarded.incoming}, std::pair{"outgoing", &m_discarded.outgoing}}) {
        const json::Value n = counts.isObject() ? counts.asObject().get(folder) : json::Value();
        // An absent or non-integer count becomes -1, which leaves known() false; a negative
        // integer is clamped, so -5 reads as 0.
        into->count = n.isInteger() ? std::max<std::int64_t>(n.intOrZero(), 0) : -1;
        const json::Value list = names.isObject() ? names.asObject().get(folder) : json::Value();
        into->names.clear();
        if (!list.isArray())
            continue;
        const json::Array shown = list.asArray();
        // At most MAX_NAMES names are kept however many are sent, each with its control characters
        // escaped.
        for (std::size_t i = 0; i < shown.size() && i < DiscardedItems::MAX_NAMES; ++i)
            into->names.push_back(escapeControls(shown.at(i).strOrEmpty()));
    }
}

json::Object Retry::serializeReq()
{
    json::Object o;
    // An empty list sends {}, which stands for every waiting item.
    if (m_names.empty())
        return o;
    json::Array names;
    for (const std::string& n : m_names)
        names.append(n);
    return o.set("items", names);
}

void Retry::deserializeReq(const json::Object& o)
{
    // Checked on arrival: a list that is not one of names never reaches the handler.
    m_names.clear();
    const json::Value items = o.get("items");
    // An absent "items" leaves the list empty, which means all items.
    if (items.isAbsent())
        return;
    const json::Array names = items.asArray();
    for (std::size_t i = 0; i < names.size(); ++i)
        m_names.push_back(names.at(i).asString());
}

const char* Retry::reasonKey(NotRetried why)
{
    switch (why) {
    case NotRetried::Uploading:
        return "uploading";
    case NotRetried::NotReleased:
        return "not_released";
    case NotRetried::ServerWait:
        return "server_wait";
    case NotRetried::Unknown:
        break;
    }
    // Unknown, and any value outside the enum, fall through to "unknown".
    return "unknown";
}

json::Object Retry::serializeResp()
{
    json::Object o = m_resp.serialize();
    // An order refused outright (the peer's rights, a paused service) carries no report.
    if (!m_resp.ok && m_report.retried == 0 && m_report.notRetried == 0)
        return o;
    json::Array retried;
    for (const std::string& n : m_report.retriedNames)
        retried.append(n);
    json::Array skipped;
    for (const Skipped& item : m_report.notRetriedItems) {
        json::Object entry;
        // Each skipped item becomes an entry such as {"name":"a.zip","reason":"server_wait"}.
        skipped.append(entry.set("name", item.name).set("reason", reasonKey(item.why)));
    }
    o.set("retried", static_cast<long long>(m_report.retried)).set("retriedNames", retried);
    return o.set("notRetried", static_cast<long long>(m_report.notRetried)).set("notRetriedItems", skipped);
}

void Retry::deserializeResp(const json::Object& o)
{
    m_resp = OkMsg::read(o);
    // Lenient: what cannot be read is left out; the names are shown escaped.
    m_report = {};
    // Missing, non-integer or negative counts read as 0.
    m_report.retried = std::max<std::int64_t>(o.get("retried").intOrZero(), 0);
    m_report.notRetried = std::max<std::int64_t>(o.get("notRetried").intOrZero(), 0);
    if (const json::Value names = o.get("retriedNames"); names.isArray()) {
        const json::Array list = names.asArray();
        for (std::size_t i = 0; i < list.size() && i < MAX_NAMES; ++i)
            m_report.retriedNames.push_back(escapeControls(list.at(i).strOrEmpty()));
    }
    if (const json::Value items = o.get("notRetriedItems"); items.isArray()) {
        const json::Array list = items.asArray();
        for (std::size_t i = 0; i < list.size() && i < MAX_NAMES; ++i) {
            const json::Value entry = list.at(i);
            // Entries that are not objects are skipped without adjusting the counts, so the list
            // can be shorter than notRetried.
            if (!entry.isObject())
                continue;
            const json::Object item = entry.asObject();
            const std::string reason = item.get("reason").strOrEmpty();
            NotRetried why = NotRetried::Unknown;
            // The text is matched against reasonKey, so each key is spelled in one place only; any
            // other text, "unknown" included, stays Unknown.
            for (NotRetried r : {NotRetried::Uploading, NotRetried::NotReleased, NotRetried::ServerWait})
                if (reason == reasonKey(r))
                    why = r;
            m_report.notRetriedItems.push_back({escapeControls(item.get("name").strOrEmpty()), why});
        }
    }
}

ServerRequest::ServerRequest(const ProcessorPtr& p, const std::string& method, const json::Object& params,
                             const Inet::InetCfg* inetCfg)
    : CmdZuziBase(TAG, p)
{
    m_req.set("method", method);
    m_req.set("params", params);
    // Without a configuration the key stays absent, and pInetCfg on the receiving side returns
    // null.
    if (inetCfg != nullptr)
        m_req.set("inetCfg", SettingsSchema::writeConnection(inetCfg->fields()));
}

void ServerRequest::deserializeReq(const json::Object& o)
{
    // The results are discarded: these calls only test the type of each member before the whole
    // object is kept.
    o.get("method").asString();
    o.get("params").asObject();
    if (const json::Value cfg = o.get("inetCfg"); !cfg.isAbsent())
        cfg.asObject();
    m_req = o;
}

std::unique_ptr<Inet::InetCfg> ServerRequest::pInetCfg() const
{
    const json::Value cfg = m_req.get("inetCfg");
    if (cfg.isAbsent())
        return nullptr;
    Inet::InetCfg::Fields fields = SettingsSchema::readConnection(cfg.asObject());
    // The agent tag is set on the reading side from CVZ_VERSION_SHORT, which replaces whatever
    // readConnection produced.
    fields.agentTag = CVZ_VERSION_SHORT;
    return std::make_unique<Inet::InetCfg>(std::move(fields));
}

} // namespace Ipc
