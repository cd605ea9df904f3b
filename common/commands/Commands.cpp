#include "common/commands/Commands.h"

#include "common/settings/SettingsSchema.h"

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
