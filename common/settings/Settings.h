#pragma once

#include "foundation/inet/EmailCfg.h"
#include "foundation/inet/InetCfg.h"
#include "foundation/json/Json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// The whole configuration of the upload service, as config.json holds it. Built leniently from
// JSON and repaired, so every value is usable; written back sparsely.
class Settings {
public:
    using path = std::filesystem::path;

    // An extension list as stored (a JSON array of texts) with the set of normalised
    // extensions used for lookups, built from the list on first use.
    class CfgFileExts {
    public:
        CfgFileExts() = default;
        explicit CfgFileExts(json::Array list) : m_list(std::move(list)) {}
        CfgFileExts(const CfgFileExts& o) : m_list(o.m_list) {}
        CfgFileExts& operator=(const CfgFileExts& o);

        const json::Array& list() const { return m_list; }
        bool empty() const { return m_list.size() == 0; }
        // Throws the JSON type error when an element is not a text.
        bool contains(const std::string& normalisedExt) const;
        void append(const std::string& ext);

        bool operator==(const CfgFileExts& o) const { return m_list == o.m_list; }

    private:
        json::Array m_list;
        // The set is filled under the mutex: settings are read by several upload threads.
        mutable std::mutex m_setMutex;
        mutable std::optional<std::unordered_set<std::string>> m_set;
    };

    static constexpr std::uint32_t BACKUP_NO_EXPIRE = 4294967295u;
    static constexpr std::uint16_t IPC_DEFAULT_SVC_PORT = 45654;
    static const std::string& IPC_DEFAULT_SVC_PORT_STR();
    static constexpr std::uint32_t DEF_MIN_FILES_TO_ZIP = 10;
    static constexpr std::uint32_t DEF_UPL_THREAD_COUNT = 2;
    static constexpr std::uint32_t DEF_MAX_IDLE_SECS = 600;
    static constexpr std::uint32_t DEF_RESCAN_SECS = 300;
    static constexpr const char* BANDWIDTH_OFF = "off";
    static constexpr char IGN_EXT_DELIM = ';';
    static constexpr char DOT = '.';
    static const std::string RESERVED_IGNORED_EXT;
    static const std::set<std::string> INDIR_BAD_EXTS;
    static const path& OLD_CFG_FILE_PATH();

    explicit Settings(const json::Object& o);
    // Every stored setting; the configuration file's keys for them are the settings schema's.
    // Repaired like a read one when made into settings. Each member has an initializer, so that
    // leaving it out of a designated list is no slip.
    struct Fields {
        std::string account{};
        std::int64_t nodeId = 0;
        std::int64_t keyId = 0;
        std::string keyData{};
        CfgFileExts ignoredExts{};
        CfgFileExts srvAcceptedExts{};
        path incomingDir{};
        path outgoingDir{};
        Inet::InetCfg::Fields inet{}; // its agent tag is always this program's
        std::uint32_t backupExpireSecs = 0;
        path backupDir{};
        bool trace = false;
        bool allowRemote = false;
        std::uint32_t minFilesToZip = DEF_MIN_FILES_TO_ZIP;
        bool useDirName = false;
        Inet::EmailCfg::Fields email{};
        std::uint32_t uploadThreads = DEF_UPL_THREAD_COUNT;
        std::uint16_t ipcPort = IPC_DEFAULT_SVC_PORT;
        bool ipcForceIP4 = false;
        bool ipcListenAll = false;
        std::uint32_t maxIdleSecs = DEF_MAX_IDLE_SECS;
        std::uint32_t rescanSecs = DEF_RESCAN_SECS;
        bool curlDbgLog = false;
        path metricsFile{};
        std::string bandwidthLimit = BANDWIDTH_OFF;

        bool operator==(const Fields& o) const = default;
    };
    explicit Settings(Fields f);
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;

    bool operator==(const Settings& o) const { return m_f == o.m_f; }
    const Fields& fields() const { return m_f; }

    const std::string& account() const { return m_f.account; }
    std::int64_t nodeId() const { return m_f.nodeId; }
    std::int64_t keyId() const { return m_f.keyId; }
    const std::string& keyData() const { return m_f.keyData; }
    std::string strNodeId() const { return std::to_string(m_f.nodeId); }
    std::string strKeyId() const { return std::to_string(m_f.keyId); }
    const CfgFileExts& ignoredExtensions() const { return m_f.ignoredExts; }
    const CfgFileExts& srvAcceptedFileExts() const { return m_f.srvAcceptedExts; }
    const path& incomingDir() const { return m_f.incomingDir; }
    const path& outgoingDir() const { return m_f.outgoingDir; }
    const path& backupDir() const { return m_f.backupDir; }
    const path& rejectedDir() const { return m_rejectedDir; }
    const Inet::InetCfg& inetCfg() const { return m_inetCfg; }
    const Inet::EmailCfg& emailCfg() const { return m_emailCfg; }
    std::uint32_t backupExpireSecs() const { return m_f.backupExpireSecs; }
    bool mustBackup() const { return m_f.backupExpireSecs != 0; }
    bool mustTrace() const { return m_f.trace; }
    bool allowRemote() const { return m_f.allowRemote; }
    std::uint32_t minFileCountToZip() const { return m_f.minFilesToZip; }
    bool useDirName() const { return m_f.useDirName; }
    std::uint32_t uploadThreadsCount() const { return m_f.uploadThreads; }
    std::uint16_t ipcPort() const { return m_f.ipcPort; }
    bool ipcForceIP4() const { return m_f.ipcForceIP4; }
    // Clients on other machines can reach the service only when set; else loopback only.
    bool ipcListenAll() const { return m_f.ipcListenAll; }
    std::uint32_t maxConnIdleTime() const { return m_f.maxIdleSecs; }
    // Incoming is listed again this often, for what change notifications did not report.
    std::uint32_t rescanSecs() const { return m_f.rescanSecs; }
    bool enableCurlDbgLog() const { return m_f.curlDbgLog; }
    // Where the service writes its metrics for the node exporter; empty: nowhere.
    const path& metricsFile() const { return m_f.metricsFile; }
    // The bandwidth limit as written ("off", a rate or a timetable: see Bandwidth.h); a value that
    // does not parse is kept as written and taken as "off".
    const std::string& bandwidthLimit() const { return m_f.bandwidthLimit; }
    void setBandwidthLimit(std::string limit) { m_f.bandwidthLimit = std::move(limit); }
    // A name the service (root) may write metrics to: absolute and ending in ".prom", so that a
    // slip in the setting cannot replace a file of the system.
    static bool isMetricsFileName(const path& file)
    {
        return file.is_absolute() && file.extension() == ".prom" && file.filename() != ".prom";
    }

    void setAccount(std::string account) { m_f.account = std::move(account); }
    void setKeyData(std::string keyData) { m_f.keyData = std::move(keyData); }
    void setNodeId(const json::Value& v) { m_f.nodeId = parseId(v); }
    void setKeyId(const json::Value& v) { m_f.keyId = parseId(v); }

    // What the node id says of the configuration: none given yet (0, as in an empty file), one
    // the server issued (positive), or a value no server issues (negative): settings naming such
    // a node are not this service's, and neither a dialog nor a configuration test goes on with them.
    enum class NodeIdKind { Unset, Issued, Impossible };
    NodeIdKind nodeIdKind() const;
    bool valid() const { return nodeIdKind() != NodeIdKind::Impossible; }
    bool hasCredentials() const;
    // The account keys hasCredentials() finds missing or unset, by their names in the file.
    std::vector<std::string> missingCredentialKeys() const;

    json::Object serialize() const;
    std::string dump() const;
    // Applies what the server asks to change; returns the report ("" when nothing changed).
    // A "service_stop" member is stored into *pauseSecs when that is given.
    std::string reconfig(const json::Object& r, std::int64_t* pauseSecs = nullptr);

    // Extension questions of the folder monitor, the scheduler and the drop dialog.
    bool isIgnoredExtension(const path& p) const;
    bool canZip(const path& p) const;
    // The first entry (or the path itself) the server would refuse; empty when all is fine.
    path checkPathForAcceptedExts(const path& p) const;

    // An extension as the lookup sets hold it: without its dot, in lower case.
    static std::string fixExtForSet(std::string ext);
    // The node and key ids: an integer, or a decimal text; anything else is 0.
    static std::int64_t parseId(const json::Value& v);

private:
    void fix();
    bool isBadFileExt(const path& p, bool inFolder) const;

    Fields m_f;
    // Made of the fields by fix().
    path m_rejectedDir;
    Inet::InetCfg m_inetCfg{Inet::InetCfg::Fields{}};
    Inet::EmailCfg m_emailCfg;
};

// Edits a copy of the latest settings: true to save the draft, false to leave everything as it is.
using SettingsEdit = std::function<bool(Settings& draft)>;
