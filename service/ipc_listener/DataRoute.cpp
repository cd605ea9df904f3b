#include "service/ipc_listener/DataRoute.h"

#include "common/settings/SettingsSchema.h"

std::vector<std::string> changedDataRouteKeys(const Settings& received, const Settings& saved)
{
    // Both as the file holds them: a default and a value equal to it are one.
    std::vector<std::string> changed;
    for (const SettingsSchema::Key& key : SettingsSchema::keys())
        if (key.is(SettingsSchema::DataRoute) && !(key.written(received.fields()) == key.written(saved.fields())))
            changed.emplace_back(key.name);
    return changed;
}
