/*
 * Builds the upload service's configuration from JSON (through the settings schema) or from a
 * field list, then repairs it in fix(). fix() adds default folders, the reserved ignored
 * extensions and a default accepted list, derives the rejected folder from the backup folder, and
 * rebuilds the internet and email configurations, copying their normalised fields back. reconfig()
 * applies a server's partial object member by member and reports each change. The extension
 * questions normalise a file's extension with extOf() and fixExtForSet(), then look it up in a
 * CfgFileExts. Its lookup set is built lazily under a mutex and dropped whenever the list is
 * replaced.
 */
#include "common/settings/Settings.h"

#include "common/settings/Bandwidth.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace {

const char* const AGENT_TAG = CVZ_AGENT_TAG;

constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The three paths are function-local statics, built once on the first call, so the returned
// reference stays valid. Any name other than "Incoming" or "Outgoing" yields the Backup folder.
const fs::path& defaultDir(const char* name)
{
    static const fs::path base = ProductPaths::corvaneSystemConfigDir() / "CVZuzi";
    static const fs::path incoming = base / "Incoming", outgoing = base / "Outgoing", backup = base / "Backup";
    const std::string_view n(name);
    return n == "Incoming" ? incoming : n == "Outgoing" ? outgoing : backup;
}

// The extension as the file's own name carries it: from the last dot on, a leading dot
// included, so ".DS_Store" has the extension "DS_Store".
std::string extOf(const fs::path& p)
{
    const std::string name = p.filename().string();
    // rfind takes the last dot, so "a.tar.gz" gives ".gz". A name with no dot gives an empty text,
    // which fixExtForSet() leaves empty.
    const auto dot = name.rfind(Settings::DOT);
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The error_code overload makes a missing or unreadable path simply "not a folder" instead of
// throwing.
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
    // For example, -1 or 2^32 gives BACKUP_NO_EXPIRE, while 86400 stays 86400.
    return v < 0 || v > U32_MAX ? Settings::BACKUP_NO_EXPIRE : static_cast<std::uint32_t>(v);
}

// Collects the labels of changed settings. The first label gets the prefix and later ones are
// joined by "; ", so "account" then "backup" gives "Reconfigured settings: account; backup". The
// text stays empty when nothing was added.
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
        // The list is copied before this object's lock is taken, so only one mutex is held at a
        // time. The cached set is dropped rather than copied, and the next contains() rebuilds it
        // from the new list.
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
    // The set is built from every element, normalised like the query. If asString() throws, m_set
    // stays unset, so a later call tries again.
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
    // An existing set gets the normalised extension at once. Without a set, the next contains()
    // builds it with this extension included.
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
    static const fs::path p = ProductPaths::corvaneSystemConfigDir() / "CVZuzi" / "config.json";
    return p;
}

// ---- construction ----

Settings::Settings(const json::Object& o) : Settings(SettingsSchema::read(o)) {}

Settings::Settings(Fields f) : m_f(std::move(f)) { fix(); }

Settings::NodeIdKind Settings::nodeIdKind() const
{
    // For example, 0 gives Unset, 42 gives Issued and -5 gives Impossible.
    return m_f.nodeId == 0 ? NodeIdKind::Unset : m_f.nodeId > 0 ? NodeIdKind::Issued : NodeIdKind::Impossible;
}

bool Settings::hasCredentials() const { return missingCredentialKeys().empty(); }

std::vector<std::string> Settings::missingCredentialKeys() const { return SettingsSchema::missingRequired(m_f); }

std::int64_t Settings::parseId(const json::Value& v)
{
    if (v.isInteger())
        return v.asInteger();
    const std::string text = v.strOrEmpty();
    if (text.empty())
        return 0;
    // Extraction skips leading blanks and stops at the first non-digit, so "123abc" gives 123
    // while "abc" gives 0.
    std::istringstream in(text);
    std::int64_t id = 0;
    // A text that does not start with a number, or one too large for the field, is no id.
    if (!(in >> id))
        return 0;
    return id;
}

std::string Settings::fixExtForSet(std::string ext)
{
    // Only one leading dot is removed, so ".PDF" becomes "pdf". Casting to unsigned char keeps
    // tolower defined for bytes above 127.
    if (!ext.empty() && ext.front() == DOT)
        ext.erase(0, 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void Settings::fix()
{
    // The three defaults are appended only when "nocv" is absent. A list that was saved after an
    // earlier repair therefore gets no duplicates when it is read and repaired again.
    if (!m_f.ignoredExts.contains(RESERVED_IGNORED_EXT))
        for (const char* ext : {RESERVED_IGNORED_EXT.c_str(), "ds_store", "db"})
            m_f.ignoredExts.append(ext);
    if (m_f.incomingDir.empty())
        m_f.incomingDir = defaultDir("Incoming");
    if (m_f.outgoingDir.empty())
        m_f.outgoingDir = defaultDir("Outgoing");
    if (m_f.backupDir.empty())
        m_f.backupDir = defaultDir("Backup");
    // Recomputed on every repair, so the rejected folder always follows the backup folder.
    m_rejectedDir = m_f.backupDir / ".rejected";
    if (m_f.srvAcceptedExts.empty())
        m_f.srvAcceptedExts = CfgFileExts(json::strToArray(
            R"(["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","enm","cvw"])"));
    // Whatever was stored, the agent tag is replaced by this program's.
    m_f.inet.agentTag = AGENT_TAG;
    // The configuration is built from the fields and its fields are copied back. m_f then holds
    // the normalised form that operator== and serialize() see; the email configuration below works
    // the same way.
    m_inetCfg = Inet::InetCfg(m_f.inet);
    m_f.inet = m_inetCfg.fields();
    m_emailCfg = Inet::EmailCfg(m_f.email);
    m_f.email = m_emailCfg.fields();
}

json::Object Settings::serialize() const { return SettingsSchema::write(m_f); }

std::string Settings::dump() const
{
    // The key itself is never written, only whether it is empty.
    std::ostringstream out;
    out << "Account Id: " << m_f.account << "\n"
        << "Node Id: " << m_f.nodeId << "\n"
        << "Key Id: " << m_f.keyId << "\n"
        << "Key: " << (m_f.keyData.empty() ? "empty" : "not empty") << "\n"
        << "Ignored extensions: " << m_f.ignoredExts.list().toText() << "\n"
        << "Incoming Folder: " << logQuoted(m_f.incomingDir) << "\n"
        << "Outgoing Folder: " << logQuoted(m_f.outgoingDir) << "\n"
        << m_inetCfg.dump();
    // For example, 172800 prints "172800s (2 day(s) )"; the day count is whole days, rounded down.
    if (m_f.backupExpireSecs == 0)
        out << "Backup disabled\n";
    else if (m_f.backupExpireSecs == BACKUP_NO_EXPIRE)
        out << "Backup enabled, no expire\n";
    else
        out << "Backup items expire in " << m_f.backupExpireSecs << "s (" << m_f.backupExpireSecs / 86400
            << " day(s) )\n";
    out << "Backup folder " << logQuoted(m_f.backupDir) << "\n"
        << "Rejected folder " << logQuoted(m_rejectedDir) << "\n"
        << (m_f.trace ? "Trace logging enabled\n" : "Trace logging disabled\n") << "Remote clients "
        << (m_f.allowRemote ? "can" : "cannot") << " configure the service\n"
        << "Zip uploads with " << m_f.minFilesToZip << " or more files\n"
        << (m_f.useDirName ? "Setting folder name as pack title\n" : "Not using folder name\n") << m_emailCfg.dump()
        << "Server accepted extensions: " << m_f.srvAcceptedExts.list().toText() << "\n"
        << "Max upload threads: " << m_f.uploadThreads << "\n"
        << "IPC TCP port: " << m_f.ipcPort << "\n"
        << "Maximum idle connection time: " << m_f.maxIdleSecs << "s\n"
        << "Incoming rescanned every " << m_f.rescanSecs << "s\n"
        << "IP4 is " << (m_f.ipcForceIP4 ? "forced" : "not forced") << "\n";
    if (!m_f.metricsFile.empty())
        out << "Metrics written to " << logQuoted(m_f.metricsFile) << "\n";
    // The limit is shown only when its text differs from exactly "off".
    if (m_f.bandwidthLimit != BANDWIDTH_OFF)
        out << "Upload bandwidth limit: " << logQuoted(m_f.bandwidthLimit) << "\n";
    if (m_f.trace)
        out << "cURL debug tracing is " << (m_f.curlDbgLog ? "enabled" : "disabled") << "\n";
    return out.str();
}

std::string Settings::reconfig(const json::Object& r, std::int64_t* pauseSecs)
{
    Report report;
    // An absent member leaves the field alone. Otherwise the value is read with the given reader
    // and assigned and reported only when it differs, so resending the same value reports nothing.
    auto apply = [&report](const json::Value& v, auto read, auto& field, const char* label) {
        if (v.isAbsent())
            return;
        const auto value = read(v);
        if (value != field) {
            field = value;
            report.add(label);
        }
    };
    apply(
        r.get("account"), [](const json::Value& v) { return v.asString(); }, m_f.account, "account");
    apply(
        r.get("enable_logging"), [](const json::Value& v) { return v.asBool(); }, m_f.trace, "extra logging");
    apply(
        r.get("enable_remote_clients"), [](const json::Value& v) { return v.asBool(); }, m_f.allowRemote,
        "configuration from remote clients");
    apply(
        r.get("zip_min_files"), [](const json::Value& v) { return clampU32(v.asInteger()); }, m_f.minFilesToZip,
        "zip min files");
    apply(
        r.get("backup_expire_secs"), [](const json::Value& v) { return expiryFrom(v.asInteger()); },
        m_f.backupExpireSecs, "backup");

    // Site URLs get the same form as on loading: a URL without its trailing "/" would be
    // joined to the server's paths wrongly, and would differ from the stored one every time.
    for (auto [key, isPrimary, label] : {std::tuple{"primary_site", true, "server address"},
                                         std::tuple{"secondary_site", false, "alternative server address"}}) {
        // An absent or empty site is skipped, so reconfig() cannot clear a server address.
        const std::string url = r.get(key).strOrEmpty();
        if (url.empty())
            continue;
        const std::string fixed = Inet::InetCfg::fixSiteUrl(url, {});
        std::string& site = isPrimary ? m_f.inet.srvUrl : m_f.inet.srvUrl2;
        if (fixed == site)
            continue;
        site = fixed;
        // Rebuilt after each change, so the internet configuration follows the new URL.
        m_inetCfg = Inet::InetCfg(m_f.inet);
        report.add(label);
    }

    if (const json::Value v = r.get("accept_xtn"); !v.isAbsent()) {
        json::Array accepted(v);
        // Each element is read as a text, so a list that the check of the file would refuse,
        // leaving the service unable to upload until the file is mended, is never taken.
        for (std::size_t i = 0; i < accepted.size(); ++i)
            static_cast<void>(accepted.at(i).asString());
        // An empty array is ignored, so the accepted list cannot be emptied this way. The new
        // CfgFileExts starts without a cached set.
        if (accepted.size() > 0 && !(accepted == m_f.srvAcceptedExts.list())) {
            m_f.srvAcceptedExts = CfgFileExts(std::move(accepted));
            report.add("accepted file types");
        }
    }

    // A limit the server sets is taken only when it parses: a server's text is not trusted.
    if (const json::Value v = r.get("bandwidth_limit"); v.isString()) {
        const std::string limit = v.strOrEmpty();
        // Only whether the text parses matters; the parsed limit is discarded and the text is
        // stored as written.
        if (limit != m_f.bandwidthLimit && std::holds_alternative<Bandwidth::Limit>(Bandwidth::Limit::parse(limit))) {
            m_f.bandwidthLimit = limit;
            report.add("bandwidth limit");
        }
    }

    // The pause is only reported, never stored in the settings, and is taken only when the caller
    // passes a pointer. For example, 300 reports "requested service pause for 300s", and a
    // negative value reports a suspension.
    if (const json::Value stop = r.get("service_stop"); pauseSecs && !stop.isAbsent()) {
        *pauseSecs = stop.intOrZero();
        report.add(std::string("requested service") +
                   (*pauseSecs < 0 ? " suspension!" : " pause for " + std::to_string(*pauseSecs) + "s"));
    }
    return report.text();
}

// ---- extension questions ----

bool Settings::isIgnoredExtension(const path& p) const { return m_f.ignoredExts.contains(fixExtForSet(extOf(p))); }

bool Settings::isBadFileExt(const path& p, bool inFolder) const
{
    const std::string e = fixExtForSet(extOf(p));
    // When an accepted list exists and the extension is not in it, the file is bad unless its
    // extension is ignored. A file whose extension is accepted is judged only by the folder rule
    // below.
    if (!m_f.srvAcceptedExts.empty() && !m_f.srvAcceptedExts.contains(e))
        return !isIgnoredExtension(p);
    // A link inside a folder is never followed (it does not go up), so a link to a folder is
    // no folder here.
    std::error_code ec;
    // If symlink_status() fails, the status it returns is not a directory, so the entry counts as
    // no folder.
    return inFolder && (INDIR_BAD_EXTS.contains(e) || fs::is_directory(fs::symlink_status(p, ec)));
}

Settings::path Settings::checkPathForAcceptedExts(const path& p) const
{
    // A file is returned itself when bad. A folder is scanned one level deep, and its first bad
    // entry is returned; the non-error_code iterator throws when the folder cannot be opened.
    if (!isDir(p))
        return isBadFileExt(p, false) ? p : path();
    for (const auto& entry : fs::directory_iterator(p))
        if (isBadFileExt(entry.path(), true))
            return entry.path();
    return {};
}

// Folders can always be zipped. A file can be zipped unless it is itself a "zip" or "enm".
bool Settings::canZip(const path& p) const { return isDir(p) || !INDIR_BAD_EXTS.contains(fixExtForSet(extOf(p))); }
