#pragma once
// The client-service commands with one JSON request (or none) and one JSON response.
// Tags and display names are fixed by the wire format both programs speak.

#include "common/commands/CmdProcessorZuziI.h"
#include "common/commands/CmdZuziBase.h"
#include "common/commands/ServiceStatus.h"
#include "common/settings/Settings.h"
#include "foundation/inet/InetCfg.h"

#include <memory>
#include <string>
#include <vector>

namespace Ipc {

using ProcessorPtr = std::shared_ptr<CmdProcessorI>;

class IsRunning : public NoReqBodyCmd {
public:
    static constexpr std::uint8_t TAG = 3;
    explicit IsRunning(const ProcessorPtr& p) : NoReqBodyCmd(TAG, p) {}
    std::string name() const override { return "\"Is Running\""; }
    bool response() const { return m_running; }
    // Why the service is paused (only while it is).
    const PauseReason& pauseReason() const { return m_pause; }
    void setResp(bool running, PauseReason pause = {})
    {
        m_running = running;
        m_pause = std::move(pause);
    }
    // The service's version and totals since it started; empty from an older service.
    const ServiceTotals& totals() const { return m_totals; }
    void setTotals(ServiceTotals totals) { m_totals = std::move(totals); }

private:
    json::Object serializeResp() override;
    void deserializeResp(const json::Object& o) override;
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    static constexpr const char* FIELD_PAUSE = "pause";
    static constexpr const char* FIELD_TOTALS = "service";
    bool m_running = false;
    PauseReason m_pause;
    ServiceTotals m_totals;
};

// Settings as a command carries them: the object as sent, keys the service does not know
// included, and the settings made of it once, where the bytes arrive (or those it was made of).
class SentSettings {
public:
    SentSettings() : m_settings(Settings::Fields{}) {}
    explicit SentSettings(const Settings& s) : m_object(s.serialize()), m_settings(s) {}
    // Throws what making settings of the object throws: the transfer fails, not the handler.
    explicit SentSettings(json::Object o) : m_object(std::move(o)), m_settings(m_object) {}

    const json::Object& object() const { return m_object; }
    const Settings& settings() const { return m_settings; }

private:
    json::Object m_object;
    Settings m_settings;
};

class GetCfg : public NoReqBodyCmd {
public:
    static constexpr std::uint8_t TAG = 4;
    explicit GetCfg(const ProcessorPtr& p) : NoReqBodyCmd(TAG, p) {}
    std::string name() const override { return "\"Get Configuration\""; }
    void setSetts(const Settings& s) { m_setts = SentSettings(s); }
    std::unique_ptr<Settings> pSetts() const { return std::make_unique<Settings>(m_setts.settings()); }
    // The settings as they were sent, keys the service does not know included.
    const json::Object& settingsObject() const { return m_setts.object(); }

private:
    json::Object serializeResp() override { return m_setts.object(); }
    void deserializeResp(const json::Object& o) override { m_setts = SentSettings(o); }
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    SentSettings m_setts;
};

// A command whose request is a whole settings object.
class SettingsReqCmd : public CmdZuziBase {
public:
    std::unique_ptr<Settings> pSetts() const { return std::make_unique<Settings>(m_setts.settings()); }
    // The settings as they were sent, keys the service does not know included.
    const json::Object& settingsObject() const { return m_setts.object(); }

protected:
    SettingsReqCmd(std::uint8_t tag, const ProcessorPtr& p) : CmdZuziBase(tag, p) {}
    SettingsReqCmd(std::uint8_t tag, const ProcessorPtr& p, const Settings& s) : CmdZuziBase(tag, p), m_setts(s) {}
    SettingsReqCmd(const SettingsReqCmd&) = default;
    json::Object serializeReq() override { return m_setts.object(); }
    void deserializeReq(const json::Object& o) override { m_setts = SentSettings(o); }

private:
    SentSettings m_setts;
};

// Its request is the settings object, with "force" true beside the settings when the sender
// accepts that the save deletes what the service keeps; its answer names what the save deletes
// (or would have deleted) in "deleting".
class SaveCfg : public SettingsReqCmd {
public:
    static constexpr std::uint8_t TAG = 5;
    explicit SaveCfg(const ProcessorPtr& p) : SettingsReqCmd(TAG, p) {}
    SaveCfg(const ProcessorPtr& p, const Settings& s, bool force = false) : SettingsReqCmd(TAG, p, s), m_force(force) {}
    std::string name() const override { return "\"Save Configuration\""; }
    // The sender accepts that the save deletes what the service keeps.
    bool force() const { return m_force; }
    void setResp(bool ok, std::string msg, std::string deleting = {})
    {
        m_resp = {ok, std::move(msg)};
        m_deleting = std::move(deleting);
    }
    bool savedOK() const { return m_resp.ok; }
    const std::string& respMsg() const { return m_resp.msg; }
    // What the save deletes (saved with force) or would have deleted (refused); empty: nothing.
    const std::string& deleting() const { return m_deleting; }

private:
    json::Object serializeReq() override;
    void deserializeReq(const json::Object& o) override;
    json::Object serializeResp() override;
    void deserializeResp(const json::Object& o) override;
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    static constexpr const char* FIELD_FORCE = "force";
    static constexpr const char* FIELD_DELETING = "deleting";
    bool m_force = false;
    OkMsg m_resp;
    std::string m_deleting;
};

class Resume : public NoReqBodyCmd {
public:
    static constexpr std::uint8_t TAG = 6;
    explicit Resume(const ProcessorPtr& p) : NoReqBodyCmd(TAG, p) {}
    std::string name() const override { return "Resume"; }
    void setResp(bool ok, std::string msg) { m_resp = {ok, std::move(msg)}; }
    bool response() const { return m_resp.ok; }
    const std::string& respMsg() const { return m_resp.msg; }

protected:
    Resume(std::uint8_t tag, const ProcessorPtr& p) : NoReqBodyCmd(tag, p) {}
    json::Object serializeResp() override { return m_resp.serialize(); }
    void deserializeResp(const json::Object& o) override { m_resp = OkMsg::read(o); }

private:
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    OkMsg m_resp;
};

// What a pause that discards the waiting items removed from Incoming and Outgoing: how many items
// (count -1 when not known: an older service, or one still removing them) and the first
// MAX_NAMES of their names, in name order.
struct DiscardedItems {
    static constexpr std::size_t MAX_NAMES = 1000;
    ServiceTotals::Waiting incoming;
    ServiceTotals::Waiting outgoing;
    bool known() const { return incoming.count >= 0 && outgoing.count >= 0; }
};

// Shares Resume's answer, with what it discarded beside; its request carries whether waiting
// items are discarded as well.
class Pause : public Resume {
public:
    static constexpr std::uint8_t TAG = 7;
    explicit Pause(const ProcessorPtr& p, bool delAllFiles = false) : Resume(TAG, p), m_delAll(delAllFiles) {}
    std::string name() const override { return "Pause"; }
    void sendReq() override { JsonCmdBase::sendReq(); }
    void readReq() override { JsonCmdBase::readReq(); }
    bool delAllFiles() const { return m_delAll; }
    void setDiscarded(DiscardedItems discarded) { m_discarded = std::move(discarded); }
    const DiscardedItems& discarded() const { return m_discarded; }

private:
    json::Object serializeReq() override;
    void deserializeReq(const json::Object& o) override { m_delAll = o.get("delAll").isTrue(); }
    // {"discarded": {"incoming": N, "outgoing": M}, "discardedNames": {"incoming": [...], ...}}
    // beside the answer, when known.
    json::Object serializeResp() override;
    void deserializeResp(const json::Object& o) override;
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    bool m_delAll;
    DiscardedItems m_discarded;
};

// Items waiting out the wait after a failed attempt are tried again now: all of them, or those of
// the names given (as the list of uploads shows them). The answer names what was retried and, of
// the items asked for, what was not and why; "ok" is true when nothing asked for was left out.
class Retry : public CmdZuziBase {
public:
    static constexpr std::uint8_t TAG = 12;
    // An answer lists this many names of each kind at most; its counts tell the rest.
    static constexpr std::size_t MAX_NAMES = 1000;
    // Why an item was not retried.
    enum class NotRetried {
        Uploading,   // it is being worked on now
        NotReleased, // it waits in Incoming to be filled and released
        ServerWait,  // the server asked its upload to wait
        Unknown,     // no item of the service has that name
    };
    struct Skipped {
        std::string name;
        NotRetried why;
    };
    struct Report {
        std::int64_t retried = 0;
        std::vector<std::string> retriedNames; // the first MAX_NAMES
        std::int64_t notRetried = 0;
        std::vector<Skipped> notRetriedItems; // the first MAX_NAMES
    };

    // No names: every waiting item.
    explicit Retry(const ProcessorPtr& p, std::vector<std::string> names = {})
        : CmdZuziBase(TAG, p), m_names(std::move(names))
    {
    }
    std::string name() const override { return "Retry"; }
    const std::vector<std::string>& itemNames() const { return m_names; }
    void setResp(bool ok, std::string msg) { m_resp = {ok, std::move(msg)}; }
    void setReport(Report report) { m_report = std::move(report); }
    bool response() const { return m_resp.ok; }
    const std::string& respMsg() const { return m_resp.msg; }
    const Report& report() const { return m_report; }
    // "uploading", "not_released", "server_wait", "unknown": as the answer names each reason.
    static const char* reasonKey(NotRetried why);

private:
    // {"items": [NAME, ...]}, or {} for all.
    json::Object serializeReq() override;
    void deserializeReq(const json::Object& o) override;
    // The ok/msg answer with {"retried": N, "retriedNames": [...], "notRetried": M,
    // "notRetriedItems": [{"name": NAME, "reason": KEY}, ...]} beside it, unless refused outright.
    json::Object serializeResp() override;
    void deserializeResp(const json::Object& o) override;
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    std::vector<std::string> m_names;
    OkMsg m_resp;
    Report m_report;
};

// A server call the service makes for the client.
class ServerRequest : public CmdZuziBase {
public:
    static constexpr std::uint8_t TAG = 8;
    explicit ServerRequest(const ProcessorPtr& p) : CmdZuziBase(TAG, p) {}
    ServerRequest(const ProcessorPtr& p, const std::string& method, const json::Object& params,
                  const Inet::InetCfg* inetCfg);
    std::string name() const override { return "\"Server Call\""; }
    Timeouts::TimeoutId reqTimeoutId() const override { return Timeouts::Web; }

    std::string callName() const { return m_req.get("method").asString(); }
    json::Object jParams() const { return m_req.get("params").asObject(); }
    // Nothing when the request carries no Internet configuration.
    std::unique_ptr<Inet::InetCfg> pInetCfg() const;
    void setResp(json::Object resp) { m_resp = std::move(resp); }
    const json::Object& srvResponse() const { return m_resp; }

private:
    json::Object serializeReq() override { return m_req; }
    // Every member is checked on arrival, so a malformed call never reaches the handler.
    void deserializeReq(const json::Object& o) override;
    json::Object serializeResp() override { return m_resp; }
    void deserializeResp(const json::Object& o) override { m_resp = o; }
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    json::Object m_req;
    json::Object m_resp;
};

class GetUploads : public NoReqBodyCmd {
public:
    static constexpr std::uint8_t TAG = 11;
    explicit GetUploads(const ProcessorPtr& p) : NoReqBodyCmd(TAG, p) {}
    std::string name() const override { return "\"Get Uploads\""; }
    void setResp(json::Object resp) { m_resp = std::move(resp); }
    const json::Object& resp() const { return m_resp; }

private:
    json::Object serializeResp() override { return m_resp; }
    void deserializeResp(const json::Object& o) override { m_resp = o; }
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    json::Object m_resp;
};

} // namespace Ipc
