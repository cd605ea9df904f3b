#include "common/settings/Settings.h"

#include "common/settings/Bandwidth.h"
#include "foundation/platform/Platform.h"

#include <cctype>
#include <algorithm>
#include <limits>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace {

const char* const AGENT_TAG = CVZ_AGENT_TAG;

Inet::InetCfg withOurAgentTag(Inet::InetCfg::Fields inet)
{
    inet.agentTag = AGENT_TAG;
    return Inet::InetCfg(std::move(inet));
}
constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

const fs::path& defaultDir(const char* name)
{
    static const fs::path base = Platform::inst().corvaneSystemConfigDir() / "CVZuzi";
    static const fs::path incoming = base / "Incoming", outgoing = base / "Outgoing", backup = base / "Backup";
    const std::string_view n(name);
    return n == "Incoming" ? incoming : n == "Outgoing" ? outgoing : backup;
}

// The extension as the file's own name carries it: from the last dot on, a leading dot
// included, so ".DS_Store" has the extension "DS_Store".
std::string extOf(const fs::path& p)
{
    const std::string name = p.filename().string();
    const auto dot = name.rfind(Settings::DOT);
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool isDir(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Counts and times of a 32-bit field. A value outside the field's range is clamped rather than
// cut to its low bits, which could turn a large value into 0 (the "use the default" or
// "disabled" value) or into any other number.
std::uint32_t clampU32(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, U32_MAX)); }

// Backup expiry: 0 means "no backups", so an out-of-range value keeps backups for ever
// rather than deleting every upload.
std::uint32_t expiryFrom(std::int64_t v)
{
    return v < 0 || v > U32_MAX ? Settings::BACKUP_NO_EXPIRE : static_cast<std::uint32_t>(v);
}

// A field where 0 means "the default": anything outside 1..max takes the default too.
template <class T> T positiveOr(std::int64_t v, T def)
{
    return v <= 0 || v > std::numeric_limits<T>::max() ? def : static_cast<T>(v);
}

class Report {
public:
    void add(const std::string& label) { m_text += (m_text.empty() ? "Reconfigured settings: " : "; ") + label; }
    std::string text() const { return m_text; }

private:
    std::string m_text;
};

} // namespace

// ---- CfgFileExts ----

Settings::CfgFileExts& Settings::CfgFileExts::operator=(const CfgFileExts& o)
{
    if (this != &o) {
        json::Array copy(o.m_list);
        std::lock_guard lock(m_setMutex);
        m_list = std::move(copy);
        m_set.reset();
    }
    return *this;
}

bool Settings::CfgFileExts::contains(const std::string& normalisedExt) const
{
    std::lock_guard lock(m_setMutex);
    if (!m_set) {
        std::unordered_set<std::string> set;
        for (std::size_t i = 0; i < m_list.size(); ++i)
            set.insert(fixExtForSet(m_list.at(i).asString()));
        m_set = std::move(set);
    }
    return m_set->contains(normalisedExt);
}

void Settings::CfgFileExts::append(const std::string& ext)
{
    std::lock_guard lock(m_setMutex);
    m_list.append(ext);
    if (m_set)
        m_set->insert(fixExtForSet(ext));
}

// ---- constants ----

const std::string Settings::RESERVED_IGNORED_EXT = "nocv";
const std::set<std::string> Settings::INDIR_BAD_EXTS = {"zip", "enm"};

const std::string& Settings::IPC_DEFAULT_SVC_PORT_STR()
{
    static const std::string text = std::to_string(IPC_DEFAULT_SVC_PORT);
    return text;
}

const fs::path& Settings::OLD_CFG_FILE_PATH()
{
    static const fs::path p = Platform::inst().corvaneSystemConfigDir() / "CVZuzi" / "config.json";
    return p;
}

// ---- construction ----

Settings::Settings(const json::Object& o) : m_inetCfg(AGENT_TAG)
{
    deserialize(o);
    fix();
}

Settings::Settings(Fields f)
    : m_account(std::move(f.account)), m_nodeId(parseId(json::Value(f.nodeId))), m_keyId(f.keyId),
      m_keyData(std::move(f.keyData)), m_ignoredExts(std::move(f.ignoredExts)),
      m_srvAcceptedExts(std::move(f.srvAcceptedExts)), m_incomingDir(std::move(f.incomingDir)),
      m_outgoingDir(std::move(f.outgoingDir)), m_inetCfg(withOurAgentTag(std::move(f.inet))),
      m_emailCfg(std::move(f.email)), m_backupExpireSecs(f.backupExpireSecs), m_backupDir(std::move(f.backupDir)),
      m_trace(f.trace), m_allowRemote(f.allowRemote), m_minFilesToZip(f.minFilesToZip), m_useDirName(f.useDirName)
{
    fix();
}

bool Settings::operator==(const Settings& o) const
{
    return m_account == o.m_account && m_nodeId == o.m_nodeId && m_keyId == o.m_keyId &&
           m_keyData == o.m_keyData && m_ignoredExts == o.m_ignoredExts &&
           m_srvAcceptedExts == o.m_srvAcceptedExts && m_incomingDir == o.m_incomingDir &&
           m_outgoingDir == o.m_outgoingDir && m_inetCfg == o.m_inetCfg && m_emailCfg == o.m_emailCfg &&
           m_backupExpireSecs == o.m_backupExpireSecs && m_backupDir == o.m_backupDir &&
           m_rejectedDir == o.m_rejectedDir && m_trace == o.m_trace && m_allowRemote == o.m_allowRemote &&
           m_minFilesToZip == o.m_minFilesToZip && m_useDirName == o.m_useDirName &&
           m_uploadThreads == o.m_uploadThreads && m_ipcPort == o.m_ipcPort && m_ipcForceIP4 == o.m_ipcForceIP4 &&
           m_ipcListenAll == o.m_ipcListenAll &&
           m_maxIdleSecs == o.m_maxIdleSecs && m_rescanSecs == o.m_rescanSecs && m_curlDbgLog == o.m_curlDbgLog &&
           m_metricsFile == o.m_metricsFile && m_bandwidthLimit == o.m_bandwidthLimit;
}

bool Settings::hasCredentials() const { return missingCredentialKeys().empty(); }

std::vector<std::string> Settings::missingCredentialKeys() const
{
    std::vector<std::string> missing;
    const std::pair<bool, const char*> keys[] = {{m_account.empty(), "AccountId"},
                                                 {m_nodeId <= 0, "SpoolerId"},
                                                 {m_keyId <= 0, "KeyId"},
                                                 {m_keyData.empty(), "PublicKey"}};
    for (const auto& [absent, key] : keys)
        if (absent)
            missing.emplace_back(key);
    return missing;
}

std::int64_t Settings::parseId(const json::Value& v)
{
    if (json_is_integer(v.raw()))
        return v.asInteger();
    const std::string text = v.strOrEmpty();
    if (text.empty())
        return 0;
    std::istringstream in(text);
    std::int64_t id = 0;
    // A text that does not start with a number, or one too large for the field, is no id.
    if (!(in >> id))
        return 0;
    return id;
}

std::string Settings::fixExtForSet(std::string ext)
{
    if (!ext.empty() && ext.front() == DOT)
        ext.erase(0, 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void Settings::deserialize(const json::Object& o)
{
    m_account = o.get("AccountId").strOrEmpty();
    m_nodeId = parseId(o.get("SpoolerId"));
    m_keyId = parseId(o.get("KeyId"));
    m_keyData = o.get("PublicKey").strOrEmpty();
    for (auto [key, exts] : {std::pair{"IgnoredExtension", &m_ignoredExts}, std::pair{"SrvFileExts", &m_srvAcceptedExts}}) {
        const json::Value v = o.get(key);
        *exts = CfgFileExts(json_is_array(v.raw()) ? json::Array(v) : json::Array());
    }
    m_incomingDir = o.get("ReceiveFolder").strOrEmpty();
    m_outgoingDir = o.get("SpoolFolder").strOrEmpty();
    m_inetCfg.deserialize(o);
    m_backupExpireSecs = expiryFrom(o.get("BackupExpireSecs").intOrZero());
    if (m_backupExpireSecs == 0 && o.get("BackupEnabled").isTrue())
        m_backupExpireSecs = BACKUP_NO_EXPIRE;
    m_backupDir = o.get("BackupFolder").strOrEmpty();
    m_trace = o.get("EnableLogging").isTrue();
    m_allowRemote = o.get("AllowRemoteConfig").isTrue();
    const std::int64_t minFilesDiff = o.get("MinFilesToZip").intOrZero();
    // Clamped before adding, so that the sum cannot overflow.
    m_minFilesToZip = clampU32(std::clamp<std::int64_t>(minFilesDiff, -U32_MAX, U32_MAX) + DEF_MIN_FILES_TO_ZIP);
    m_useDirName = o.get("UseDirName").isTrue();
    m_emailCfg.deserialize(o);
    m_uploadThreads = positiveOr(o.get("ConcurrentUploads").intOrZero(), DEF_UPL_THREAD_COUNT);
    m_ipcPort = positiveOr(o.get("IpcPort").intOrZero(), IPC_DEFAULT_SVC_PORT);
    m_maxIdleSecs = positiveOr(o.get("MaxConnIdleSecs").intOrZero(), DEF_MAX_IDLE_SECS);
    m_rescanSecs = positiveOr(o.get("RescanSecs").intOrZero(), DEF_RESCAN_SECS);
    m_ipcForceIP4 = o.get("IpcForceIP4").isTrue();
    m_ipcListenAll = o.get("IpcListenAll").isTrue();
    m_curlDbgLog = o.get("EnableCurlDbgLog").isTrue();
    m_metricsFile = o.get("MetricsFile").strOrEmpty();
    if (const std::string limit = o.get("BandwidthLimit").strOrEmpty(); !limit.empty())
        m_bandwidthLimit = limit;
}

void Settings::fix()
{
    if (!m_ignoredExts.contains(RESERVED_IGNORED_EXT))
        for (const char* ext : {RESERVED_IGNORED_EXT.c_str(), "ds_store", "db"})
            m_ignoredExts.append(ext);
    if (m_incomingDir.empty())
        m_incomingDir = defaultDir("Incoming");
    if (m_outgoingDir.empty())
        m_outgoingDir = defaultDir("Outgoing");
    if (m_backupDir.empty())
        m_backupDir = defaultDir("Backup");
    m_rejectedDir = m_backupDir / ".rejected";
    if (m_srvAcceptedExts.empty())
        m_srvAcceptedExts = CfgFileExts(json::strToArray(
            R"(["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","enm","cvw"])"));
}

json::Object Settings::serialize() const
{
    json::Object o;
    // Ids are written when they are set, that is positive.
    o.setUnlessDefault("AccountId", m_account)
        .setUnlessDefault("SpoolerId", std::max<std::int64_t>(m_nodeId, 0))
        .setUnlessDefault("KeyId", std::max<std::int64_t>(m_keyId, 0))
        .setUnlessDefault("PublicKey", m_keyData);
    if (!m_ignoredExts.empty())
        o.set("IgnoredExtension", m_ignoredExts.list());
    if (!m_srvAcceptedExts.empty())
        o.set("SrvFileExts", m_srvAcceptedExts.list());
    o.setUnlessDefault("ReceiveFolder", m_incomingDir.string())
        .setUnlessDefault("SpoolFolder", m_outgoingDir.string())
        .setUnlessDefault("BackupExpireSecs", m_backupExpireSecs)
        .setUnlessDefault("BackupFolder", m_backupDir.string())
        .setUnlessDefault("EnableLogging", m_trace)
        .setUnlessDefault("AllowRemoteConfig", m_allowRemote)
        // Stored as the difference from the default count.
        .setUnlessDefault("MinFilesToZip", static_cast<long long>(m_minFilesToZip) - DEF_MIN_FILES_TO_ZIP)
        .setUnlessDefault("UseDirName", m_useDirName)
        .setUnlessDefault("ConcurrentUploads", m_uploadThreads, DEF_UPL_THREAD_COUNT)
        .setUnlessDefault("IpcPort", m_ipcPort, IPC_DEFAULT_SVC_PORT)
        .setUnlessDefault("MaxConnIdleSecs", m_maxIdleSecs, DEF_MAX_IDLE_SECS)
        .setUnlessDefault("RescanSecs", m_rescanSecs, DEF_RESCAN_SECS)
        .setUnlessDefault("IpcForceIP4", m_ipcForceIP4)
        .setUnlessDefault("IpcListenAll", m_ipcListenAll)
        .setUnlessDefault("EnableCurlDbgLog", m_curlDbgLog)
        .setUnlessDefault("MetricsFile", m_metricsFile.string())
        .setUnlessDefault("BandwidthLimit", m_bandwidthLimit == BANDWIDTH_OFF ? std::string() : m_bandwidthLimit);
    m_inetCfg.serialize(o);
    m_emailCfg.serialize(o);
    return o;
}

std::string Settings::dump() const
{
    std::ostringstream out;
    out << "Account Id: " << m_account << "\n"
        << "Node Id: " << m_nodeId << "\n"
        << "Key Id: " << m_keyId << "\n"
        << "Key: " << (m_keyData.empty() ? "empty" : "not empty") << "\n"
        << "Ignored extensions: " << m_ignoredExts.list().toText() << "\n"
        << "Incoming Folder: " << logQuoted(m_incomingDir) << "\n"
        << "Outgoing Folder: " << logQuoted(m_outgoingDir) << "\n"
        << m_inetCfg.dump();
    if (m_backupExpireSecs == 0)
        out << "Backup disabled\n";
    else if (m_backupExpireSecs == BACKUP_NO_EXPIRE)
        out << "Backup enabled, no expire\n";
    else
        out << "Backup items expire in " << m_backupExpireSecs << "s (" << m_backupExpireSecs / 86400
            << " day(s) )\n";
    out << "Backup folder " << logQuoted(m_backupDir) << "\n"
        << "Rejected folder " << logQuoted(m_rejectedDir) << "\n"
        << (m_trace ? "Trace logging enabled\n" : "Trace logging disabled\n")
        << "Remote clients " << (m_allowRemote ? "can" : "cannot") << " configure the service\n"
        << "Zip uploads with " << m_minFilesToZip << " or more files\n"
        << (m_useDirName ? "Setting folder name as pack title\n" : "Not using folder name\n")
        << m_emailCfg.dump()
        << "Server accepted extensions: " << m_srvAcceptedExts.list().toText() << "\n"
        << "Max upload threads: " << m_uploadThreads << "\n"
        << "IPC TCP port: " << m_ipcPort << "\n"
        << "Maximum idle connection time: " << m_maxIdleSecs << "s\n"
        << "Incoming rescanned every " << m_rescanSecs << "s\n"
        << "IP4 is " << (m_ipcForceIP4 ? "forced" : "not forced") << "\n";
    if (!m_metricsFile.empty())
        out << "Metrics written to " << logQuoted(m_metricsFile) << "\n";
    if (m_bandwidthLimit != BANDWIDTH_OFF)
        out << "Upload bandwidth limit: " << logQuoted(m_bandwidthLimit) << "\n";
    if (m_trace)
        out << "cURL debug tracing is " << (m_curlDbgLog ? "enabled" : "disabled") << "\n";
    return out.str();
}

std::string Settings::reconfig(const json::Object& r, std::int64_t* pauseSecs)
{
    Report report;
    auto apply = [&report](const json::Value& v, auto read, auto& field, const char* label) {
        if (v.isAbsent())
            return;
        const auto value = read(v);
        if (value != field) {
            field = value;
            report.add(label);
        }
    };
    apply(r.get("account"), [](const json::Value& v) { return v.asString(); }, m_account, "account");
    apply(r.get("enable_logging"), [](const json::Value& v) { return v.asBool(); }, m_trace, "extra logging");
    apply(r.get("enable_remote_clients"), [](const json::Value& v) { return v.asBool(); }, m_allowRemote,
          "configuration from remote clients");
    apply(r.get("zip_min_files"), [](const json::Value& v) { return clampU32(v.asInteger()); }, m_minFilesToZip,
          "zip min files");
    apply(r.get("backup_expire_secs"), [](const json::Value& v) { return expiryFrom(v.asInteger()); },
          m_backupExpireSecs, "backup");

    // Site URLs get the same form as on loading: a URL without its trailing "/" would be
    // joined to the server's paths wrongly, and would differ from the stored one every time.
    for (auto [key, isPrimary, label] : {std::tuple{"primary_site", true, "server address"},
                                         std::tuple{"secondary_site", false, "alternative server address"}}) {
        const std::string url = r.get(key).strOrEmpty();
        if (url.empty())
            continue;
        const std::string fixed = Inet::InetCfg::fixSiteUrl(url, {});
        if (fixed == (isPrimary ? m_inetCfg.srvUrl() : m_inetCfg.srvUrl2()))
            continue;
        isPrimary ? m_inetCfg.setSrvUrl(fixed) : m_inetCfg.setSrvUrl2(fixed);
        report.add(label);
    }

    if (const json::Value v = r.get("accept_xtn"); !v.isAbsent()) {
        json::Array accepted(v);
        if (accepted.size() > 0 && !(accepted == m_srvAcceptedExts.list())) {
            m_srvAcceptedExts = CfgFileExts(std::move(accepted));
            report.add("accepted file types");
        }
    }

    // A limit the server sets is taken only when it parses: a server's text is not trusted.
    if (const json::Value v = r.get("bandwidth_limit"); json_is_string(v.raw())) {
        const std::string limit = v.strOrEmpty();
        if (limit != m_bandwidthLimit && std::holds_alternative<Bandwidth::Limit>(Bandwidth::Limit::parse(limit))) {
            m_bandwidthLimit = limit;
            report.add("bandwidth limit");
        }
    }

    if (const json::Value stop = r.get("service_stop"); pauseSecs && !stop.isAbsent()) {
        *pauseSecs = stop.intOrZero();
        report.add(std::string("requested service") +
                   (*pauseSecs < 0 ? " suspension!" : " pause for " + std::to_string(*pauseSecs) + "s"));
    }
    return report.text();
}

// ---- extension questions ----

bool Settings::isIgnoredExtension(const path& p) const { return m_ignoredExts.contains(fixExtForSet(extOf(p))); }

bool Settings::isBadFileExt(const path& p, bool inFolder) const
{
    const std::string e = fixExtForSet(extOf(p));
    if (!m_srvAcceptedExts.empty() && !m_srvAcceptedExts.contains(e))
        return !isIgnoredExtension(p);
    // A link inside a folder is never followed (it does not go up), so a link to a folder is
    // no folder here.
    std::error_code ec;
    return inFolder && (INDIR_BAD_EXTS.contains(e) || fs::is_directory(fs::symlink_status(p, ec)));
}

Settings::path Settings::checkPathForAcceptedExts(const path& p) const
{
    if (!isDir(p))
        return isBadFileExt(p, false) ? p : path();
    for (const auto& entry : fs::directory_iterator(p))
        if (isBadFileExt(entry.path(), true))
            return entry.path();
    return {};
}

bool Settings::canZip(const path& p) const
{
    return isDir(p) || !INDIR_BAD_EXTS.contains(fixExtForSet(extOf(p)));
}
