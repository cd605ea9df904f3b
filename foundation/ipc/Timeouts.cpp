#include "foundation/ipc/Timeouts.h"

namespace Ipc {

Timeouts::Timeouts(std::uint32_t connect, std::uint32_t ping, std::uint32_t def, std::uint32_t web, std::uint32_t file)
    : m_vals{connect, ping, def, web, file}
{
    fix0s();
}

Timeouts::Timeouts(const json::Object& o) : m_vals(DEF_VALS)
{
    for (int id = 0; id < COUNT; ++id) {
        const json::Value v = o.get(KEYS[id]);
        if (v.isAbsent())
            continue;
        const std::int64_t secs = v.asInteger();
        m_vals[id] = secs < MIN_SECS || secs > MAX_SECS ? 0 : static_cast<std::uint32_t>(secs);
    }
    fix0s();
}

void Timeouts::fix0s()
{
    // A zero, and anything no person would mean (more than a day), takes the default.
    for (int id = 0; id < COUNT; ++id)
        if (m_vals[id] < MIN_SECS || m_vals[id] > MAX_SECS)
            m_vals[id] = DEF_VALS[id];
}

json::Object Timeouts::serialize() const
{
    json::Object o;
    for (int id = 0; id < COUNT; ++id)
        if (m_vals[id] != DEF_VALS[id])
            o.set(KEYS[id], m_vals[id]);
    return o;
}

} // namespace Ipc
