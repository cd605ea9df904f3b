#include "service/ipc_listener/Secrets.h"

#include <initializer_list>

namespace {

struct Secret {
    const char* key;
    std::initializer_list<const char*> boundTo; // where the secret is sent
};

const Secret SECRETS[] = {
    {"ProxyPassword", {"UseProxy", "UseDefaultProxy", "ProxyURI", "ProxyUserName"}},
    {"SmtpPass", {"SmtpHost", "SmtpUser"}},
    {"PublicKey", {}},
};

std::string textOf(const json::Value& v) { return v.isAbsent() ? std::string() : v.toText(); }

} // namespace

Settings withoutSecrets(const Settings& s)
{
    json::Object o = s.serialize();
    for (const Secret& secret : SECRETS)
        o.erase(secret.key);
    return Settings(o);
}

Settings withSavedSecrets(const Settings& received, const Settings& saved)
{
    json::Object in = received.serialize();
    // Written sparsely, a node id of 0 would come back as none at all, which is not valid.
    in.set("SpoolerId", static_cast<long long>(received.nodeId()));
    const json::Object kept = saved.serialize();
    for (const Secret& secret : SECRETS) {
        if (!in.get(secret.key).strOrEmpty().empty() || kept.get(secret.key).isAbsent())
            continue;
        bool sameDestination = true;
        for (const char* key : secret.boundTo)
            sameDestination = sameDestination && textOf(in.get(key)) == textOf(kept.get(key));
        if (sameDestination)
            in.set(secret.key, kept.get(secret.key));
    }
    return Settings(in);
}
