#pragma once

#include "common/settings/Settings.h"
#include "foundation/json/Json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Every key of the configuration file, once: its name, type, range and default, its roles (a
// secret, a data route, required) and its reference text. Reading, writing and comparing the
// settings, the check of a file, the lists of secrets and data routes and the manual page are all
// made from this table; beside it only the desktop client's table of the controls that show keys
// (ui::shownControls) names them, each checked against this one.
namespace SettingsSchema {

enum class Type { Text, Path, Url, Boolean, Integer, Id, TextList, Choice, PemKey, Bandwidth };

enum Role : unsigned {
    Secret = 1,      // never printed nor sent to a peer that may not have it; "***" keeps the saved one
    DataRoute = 2,   // decides where data comes from or goes to: a remote client never changes it
    Required = 8,    // without it the service uploads nothing
    Connection = 16, // the server's sites and the proxy in front of them (Inet::InetCfg)
    ReadOnly = 32,   // read from old files, never written
};

// How a secret is shown to whoever may not have it; sent back, it keeps the saved secret.
inline constexpr const char* SECRET_MASK = "***";

// What a value outside an integer's range becomes.
enum class OutOfRange { Default, Clamp, Max };

struct Integer {
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t def = 0;    // in the settings' terms
    std::int64_t offset = 0; // the file holds the value less this
    OutOfRange outOfRange = OutOfRange::Default;
    const char* note = ""; // what a value out of range does, for the check's message
};

// Where a key's value lives in the settings.
template <class T> using FieldOf = T& (*)(Settings::Fields&);
using Slot =
    std::variant<std::monostate, FieldOf<std::string>, FieldOf<Settings::path>, FieldOf<bool>, FieldOf<std::int64_t>,
                 FieldOf<std::uint32_t>, FieldOf<std::uint16_t>, FieldOf<Settings::CfgFileExts>>;

// The manual's words: the type as readers know it, the default, and what the key does.
struct Reference {
    const char* type;
    const char* fallback;
    const char* meaning;
};

struct Key {
    const char* name;
    Type type;
    unsigned roles;
    Slot slot;
    Reference reference;
    Integer range{};
    std::vector<const char*> boundTo{};       // for a secret: the keys naming where it is sent
    const std::string* textDefault = nullptr; // a text that is not written when it holds this

    bool is(Role role) const { return (roles & role) != 0; }
    // The value as the file holds it; absent when it is not written (its default, or read only).
    json::Value written(const Settings::Fields& f) const;
    // Takes this key's value from one set of fields into another.
    void copy(const Settings::Fields& from, Settings::Fields& to) const;
};

// The key of the port clients reach: looked for even in a file that is no JSON.
extern const char* const IPC_PORT_KEY;

// In the order the manual lists them.
const std::vector<Key>& keys();
const Key* find(std::string_view name);
std::vector<std::string> namesWith(Role role);

// The required keys (by their names) whose values the settings lack or left unset.
std::vector<std::string> missingRequired(const Settings::Fields& f);
// The same of an object, reading its required keys alone.
std::vector<std::string> missingRequired(const json::Object& o);

// Leniently: a missing key, or one of the wrong type or out of range, takes its default.
Settings::Fields read(const json::Object& o);
// Sparsely: only what differs from its default.
json::Object write(const Settings::Fields& f);

// The keys of the sites and the proxy alone, as a relayed server call carries them.
Inet::InetCfg::Fields readConnection(const json::Object& o);
json::Object writeConnection(const Inet::InetCfg::Fields& inet);

// The table of keys as the README's "Service configuration" holds it (markdown).
std::string referenceTable();

} // namespace SettingsSchema
