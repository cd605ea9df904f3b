#include "service/ipc_listener/Secrets.h"

#include "common/settings/SettingsSchema.h"

#include <algorithm>

namespace {

using SettingsSchema::Key;

bool isSecret(const Key& key) { return key.is(SettingsSchema::Secret); }

} // namespace

Settings withoutSecrets(const Settings& s)
{
    Settings::Fields without = s.fields();
    const Settings::Fields none;
    for (const Key& key : SettingsSchema::keys())
        if (isSecret(key))
            key.copy(none, without);
    return Settings(without);
}

Settings withSavedSecrets(const Settings& received, const Settings& saved)
{
    Settings::Fields in = received.fields();
    for (const Key& key : SettingsSchema::keys()) {
        if (!isSecret(key) || !key.written(in).isAbsent() || key.written(saved.fields()).isAbsent())
            continue;
        const bool sameDestination = std::all_of(key.boundTo.begin(), key.boundTo.end(), [&](const char* name) {
            const Key* bound = SettingsSchema::find(name);
            return bound->written(in) == bound->written(saved.fields());
        });
        if (sameDestination)
            key.copy(saved.fields(), in);
    }
    return Settings(in);
}
