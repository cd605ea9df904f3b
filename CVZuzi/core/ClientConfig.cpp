#include "CVZuzi/core/ClientConfig.h"

#include "common/settings/Settings.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <array>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCALHOST = "localhost";

void warn(const fs::path& file, const std::string& what)
{
    Log::line(LogPriority::Warning) << "Client configuration " << logQuoted(file) << ": " << what;
}

// Each time-out on its own: one mistyped value costs that value, not the others.
Ipc::Timeouts applyTimeouts(const json::Value& given, const fs::path& file, const Ipc::Timeouts& base)
{
    std::array<std::uint32_t, Ipc::Timeouts::COUNT> secs{};
    for (int id = 0; id < Ipc::Timeouts::COUNT; ++id)
        secs[id] = base[static_cast<Ipc::Timeouts::TimeoutId>(id)];
    if (!given.isObject()) {
        warn(file, "\"timeouts\" is not an object; its time-outs keep their defaults");
        return base;
    }
    const json::Object timeouts = json::Object::fromValue(given);
    for (int id = 0; id < Ipc::Timeouts::COUNT; ++id) {
        const char* key = Ipc::Timeouts::KEYS[id];
        const json::Value v = timeouts.get(key);
        if (v.isAbsent())
            continue;
        const bool isCount = v.isInteger();
        const std::int64_t n = isCount ? v.intOrZero() : 0;
        if (!isCount || n < Ipc::Timeouts::MIN_SECS || n > Ipc::Timeouts::MAX_SECS) {
            warn(file, "time-out \"" + std::string(key) + "\" is " + escapeControls(v.toText()) + ", not 1 to " +
                           std::to_string(Ipc::Timeouts::MAX_SECS) + " seconds; " + std::to_string(secs[id]) +
                           " is used");
            continue;
        }
        secs[id] = static_cast<std::uint32_t>(n);
    }
    return Ipc::Timeouts(secs[0], secs[1], secs[2], secs[3], secs[4]);
}

} // namespace

ClientConfig::Files ClientConfig::Files::standard()
{
    return {ProductPaths::corvaneUserConfigDir() / FILE_NAME, ProductPaths::corvaneUserConfigDir() / OLD_FILE_NAME,
            ProductPaths::corvaneSystemConfigDir() / FILE_NAME};
}

ClientConfig& ClientConfig::inst()
{
    static ClientConfig config(Files::standard());
    return config;
}

ClientConfig::ClientConfig(Files files)
    : m_files(std::move(files)), m_defaults{LOCALHOST, Settings::IPC_DEFAULT_SVC_PORT_STR(), Ipc::Timeouts(), false}
{
    std::error_code ec;
    if (fs::exists(m_files.machine, ec))
        apply(ConfigFiles::loadCfg(m_files.machine), m_files.machine, m_defaults);
    m_values = m_defaults;
    apply(ConfigFiles::loadCfg(m_files.user, m_files.oldUser), m_files.user, m_values);
}

void ClientConfig::apply(const json::Value& loaded, const path& file, Values& values)
{
    if (!loaded.isObject())
        return; // missing or unreadable (the loader logged why): the defaults stay
    const json::Object cfg = json::Object::fromValue(loaded);

    const json::Value host = cfg.get("svcHost");
    if (!host.isAbsent()) {
        values.svcHost = host.strOrEmpty();
        if (values.svcHost.empty())
            values.svcHost = LOCALHOST;
    }
    const json::Value port = cfg.get("svcPort");
    if (!port.isAbsent()) {
        // A port written as a number must not keep the client from starting.
        if (port.isString())
            values.svcPort = port.strOrEmpty();
        else
            warn(file, "\"svcPort\" is " + escapeControls(port.toText()) + ", not a text; port " + values.svcPort +
                           " is used");
    }
    const json::Value trace = cfg.get("preInitTrace");
    if (!trace.isAbsent())
        values.preInitTrace = trace.isTrue();
    const json::Value timeouts = cfg.get("timeouts");
    if (!timeouts.isAbsent())
        values.timeouts = applyTimeouts(timeouts, file, values.timeouts);
}

void ClientConfig::setSvcHost(std::string host) { m_values.svcHost = host.empty() ? LOCALHOST : std::move(host); }

json::Object ClientConfig::serialize() const
{
    json::Object cfg;
    if (m_values.svcHost != m_defaults.svcHost)
        cfg.set("svcHost", m_values.svcHost);
    if (m_values.svcPort != m_defaults.svcPort)
        cfg.set("svcPort", m_values.svcPort);
    if (m_values.preInitTrace != m_defaults.preInitTrace)
        cfg.set("preInitTrace", m_values.preInitTrace);
    json::Object timeouts;
    for (int id = 0; id < Ipc::Timeouts::COUNT; ++id) {
        const auto timeoutId = static_cast<Ipc::Timeouts::TimeoutId>(id);
        if (m_values.timeouts[timeoutId] != m_defaults.timeouts[timeoutId])
            timeouts.set(Ipc::Timeouts::KEYS[id], m_values.timeouts[timeoutId]);
    }
    if (timeouts.size() != 0)
        cfg.set("timeouts", timeouts);
    return cfg;
}

bool ClientConfig::save() { return ConfigFiles::saveCfg(serialize(), m_files.user, m_files.oldUser); }

void ClientConfig::placeLogInUserFolder()
{
    const fs::path logDir = ProductPaths::corvaneUserConfigDir() / "log";
    std::error_code ignored; // a log that cannot be opened loses its lines, nothing else
    fs::create_directories(logDir, ignored);
    ProductPaths::changeLogDir(logDir);
}
