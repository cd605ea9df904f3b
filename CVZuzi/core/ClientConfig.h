#pragma once

#include "foundation/ipc/Timeouts.h"
#include "foundation/json/Json.h"

#include <filesystem>
#include <string>

// Where a client finds the service and how long it waits for it. Each user has a file of their
// own; a machine-wide file in the product folder, where an administrator put one, gives the
// defaults. A user's save writes only what differs from those defaults and never touches the
// machine-wide file.
class ClientConfig {
public:
    using path = std::filesystem::path;

    static constexpr const char* FILE_NAME = "CVZuziUIConfig.json";
    // Where earlier versions kept a user's settings; read when the user's file is missing and
    // removed by the first save.
    static constexpr const char* OLD_FILE_NAME = "ClientConfig.json";

    struct Files {
        path user;
        path oldUser;
        path machine;
        // The per-user and machine-wide locations of this installation.
        static Files standard();
    };

    struct Values {
        std::string svcHost;
        std::string svcPort;
        Ipc::Timeouts timeouts;
        bool preInitTrace = false;
        bool operator==(const Values&) const = default;
    };

    // The process's configuration, read from the standard files on first use.
    static ClientConfig& inst();

    // Reads the files; what cannot be read or is mistyped is logged and left at its default.
    explicit ClientConfig(Files files);

    const std::string& svcHost() const { return m_values.svcHost; }
    const std::string& svcPort() const { return m_values.svcPort; }
    const Ipc::Timeouts& timeouts() const { return m_values.timeouts; }
    bool preInitTrace() const { return m_values.preInitTrace; }
    const Values& values() const { return m_values; }

    void setSvcHost(std::string host);
    void setSvcPort(std::string port) { m_values.svcPort = std::move(port); }
    void setTimeouts(const Ipc::Timeouts& timeouts) { m_values.timeouts = timeouts; }
    void setPreInitTrace(bool on) { m_values.preInitTrace = on; }

    // What save writes: the members that differ from the defaults.
    json::Object serialize() const;
    // Writes the user's file (removing the old one); false when it could not be written.
    bool save();

    // Client programs log into the user's folder: the product's log folder is the service's.
    static void placeLogInUserFolder();

private:
    // Applies the members of one file over `values`; `file` names it in warnings.
    static void apply(const json::Value& loaded, const path& file, Values& values);

    Files m_files;
    Values m_defaults;
    Values m_values;
};
