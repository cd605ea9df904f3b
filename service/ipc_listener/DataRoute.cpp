#include "service/ipc_listener/DataRoute.h"

#include <array>

namespace {

constexpr std::array DATA_ROUTE_KEYS{
    "ReceiveFolder", "SpoolFolder", "BackupFolder",
    "SrvURL", "SrvURL2",
    "UseProxy", "UseDefaultProxy", "ProxyURI", "AuthenticateWithProxy", "UseAccountCredentials",
    "ProxyAuthenticationMethod", "ProxyUserName", "ProxyPassword",
    "SmtpHost", "SmtpSender", "SmtpRecipient", "SmtpOverSSL", "SmtpEnableAuth", "SmtpUseDefaultCreds", "SmtpUser",
    "SmtpPass",
    "AccountId", "SpoolerId", "KeyId", "PublicKey",
    "IpcListenAll", "AllowRemoteConfig", "MetricsFile"};

std::string textOf(const json::Value& v) { return v.isAbsent() ? std::string() : v.toText(); }

} // namespace

std::vector<std::string> changedDataRouteKeys(const Settings& received, const Settings& saved)
{
    // Both as the file holds them: a default and a value equal to it are one.
    const json::Object in = received.serialize();
    const json::Object kept = saved.serialize();
    std::vector<std::string> changed;
    for (const char* key : DATA_ROUTE_KEYS)
        if (textOf(in.get(key)) != textOf(kept.get(key)))
            changed.emplace_back(key);
    return changed;
}
