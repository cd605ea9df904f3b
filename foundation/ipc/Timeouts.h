#pragma once

#include "foundation/json/Json.h"

#include <array>
#include <cstdint>

namespace Ipc {

// The five time-outs of the IPC client, in seconds.
class Timeouts {
public:
    enum TimeoutId { Connect = 0, Ping = 1, Default = 2, Web = 3, File = 4, COUNT = 5 };
    static constexpr std::array<std::uint32_t, COUNT> DEF_VALS{7, 5, 17, 61, 71};
    static constexpr std::array<const char*, COUNT> KEYS{"connect", "ping", "default", "web", "file"};
    // Values outside this range take their default.
    static constexpr std::uint32_t MIN_SECS = 1;
    static constexpr std::uint32_t MAX_SECS = 86'400;

    Timeouts() : m_vals(DEF_VALS) {}
    Timeouts(std::uint32_t connect, std::uint32_t ping, std::uint32_t def, std::uint32_t web, std::uint32_t file);
    // Each key present must hold an integer; otherwise the JSON type error is thrown.
    explicit Timeouts(const json::Object& o);

    bool operator==(const Timeouts&) const = default;
    std::uint32_t operator[](TimeoutId id) const { return m_vals[id]; }
    // Only the values that differ from their defaults.
    json::Object serialize() const;

private:
    void fix0s();

    std::array<std::uint32_t, COUNT> m_vals;
};

} // namespace Ipc
