#include "common/commands/Commands.h"

#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <algorithm>

namespace Ipc {

json::Object IsRunning::serializeResp()
{
    json::Object o;
    if (m_running)
        o.set(FIELD_RESP, true);
    else
        o.set(FIELD_PAUSE, m_pause.toJson());
    if (!m_totals.version.empty())
        o.set(FIELD_TOTALS, m_totals.toJson());
    return o;
}

void IsRunning::deserializeResp(const json::Object& o)
{
    m_running = o.get(FIELD_RESP).isTrue();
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
    if (!m_discarded.known())
        return o;
    json::Object counts, names;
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
        into->count = n.isInteger() ? std::max<std::int64_t>(n.intOrZero(), 0) : -1;
        const json::Value list = names.isObject() ? names.asObject().get(folder) : json::Value();
        into->names.clear();
        if (!list.isArray())
            continue;
        const json::Array shown = list.asArray();
        for (std::size_t i = 0; i < shown.size() && i < DiscardedItems::MAX_NAMES; ++i)
            into->names.push_back(escapeControls(shown.at(i).strOrEmpty()));
    }
}

ServerRequest::ServerRequest(const ProcessorPtr& p, const std::string& method, const json::Object& params,
                             const Inet::InetCfg* inetCfg)
    : CmdZuziBase(TAG, p)
{
    m_req.set("method", method);
    m_req.set("params", params);
    if (inetCfg != nullptr)
        m_req.set("inetCfg", SettingsSchema::writeConnection(inetCfg->fields()));
}

void ServerRequest::deserializeReq(const json::Object& o)
{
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
    fields.agentTag = CVZ_VERSION_SHORT;
    return std::make_unique<Inet::InetCfg>(std::move(fields));
}

} // namespace Ipc
