#include "common/settings/SettingsSchema.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace SettingsSchema {

const char* const IPC_PORT_KEY = "IpcPort";

namespace {

using F = Settings::Fields;
constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t ID_MAX = std::numeric_limits<std::int64_t>::max();
// "MinFilesToZip" holds the difference from the default count.
constexpr std::int64_t ZIP_OFFSET = Settings::DEF_MIN_FILES_TO_ZIP;

const std::string BANDWIDTH_OFF = Settings::BANDWIDTH_OFF;

// The one read-only key, and the one that gives its meaning.
constexpr const char* LEGACY_BACKUP_FLAG = "BackupEnabled";

std::vector<Key> makeKeys()
{
    const auto secs = [](std::int64_t def) { return Integer{.min = 1, .max = U32_MAX, .def = def}; };
    // A key a row group, as the manual lists them.
    // clang-format off
    return {
        {"AccountId", Type::Text, Required | DataRoute, +[](F& f) -> auto& { return f.account; },
         {"text", "none",
          "the account the service uploads for; with the three below, required: without them the service "
          "pauses and says which are missing"}},
        {"SpoolerId", Type::Id, Required | DataRoute, +[](F& f) -> auto& { return f.nodeId; },
         {"integer (or its text)", "none", "this node's id at the server"}, {.min = 1, .max = ID_MAX}},
        {"KeyId", Type::Id, Required | DataRoute, +[](F& f) -> auto& { return f.keyId; },
         {"integer (or its text)", "none", "the id of the account's key"}, {.min = 1, .max = ID_MAX}},
        {"PublicKey", Type::PemKey, Required | DataRoute | Secret, +[](F& f) -> auto& { return f.keyData; },
         {"text", "none",
          "the account's public RSA key (PEM, or base64 DER), issued with the account by the upload site, which "
          "keeps its private key: the service seals each session token with it"}},
        {"ReceiveFolder", Type::Path, DataRoute, +[](F& f) -> auto& { return f.incomingDir; },
         {"path", "`<product folder>/CVZuzi/Incoming`", "Incoming: drop files and folders here"}},
        {"SpoolFolder", Type::Path, DataRoute, +[](F& f) -> auto& { return f.outgoingDir; },
         {"path", "`<product folder>/CVZuzi/Outgoing`", "Outgoing: items being uploaded; found again after a restart"}},
        {"BackupFolder", Type::Path, DataRoute, +[](F& f) -> auto& { return f.backupDir; },
         {"path", "`<product folder>/CVZuzi/Backup`",
          "where uploaded items are kept; rejected items go to its `.rejected` folder"}},
        // Out of range keeps backups for ever rather than deleting every upload.
        {"BackupExpireSecs", Type::Integer, 0, +[](F& f) -> auto& { return f.backupExpireSecs; },
         {"integer", "0",
          "**0 (or missing) means uploaded items are deleted, not kept.** 4294967295 keeps them for ever; any other "
          "value removes a backup after that many seconds"},
         {.min = 0,
          .max = U32_MAX,
          .outOfRange = OutOfRange::Max,
          .note = " (0 deletes uploaded items, 4294967295 keeps them for ever)"}},
        {LEGACY_BACKUP_FLAG, Type::Boolean, ReadOnly, std::monostate{},
         {"boolean", "false", "read only: true with no `BackupExpireSecs` keeps backups for ever"}},
        {"IgnoredExtension", Type::TextList, 0, +[](F& f) -> auto& { return f.ignoredExts; },
         {"array of texts", "`nocv`, `ds_store`, `db`", "extensions never picked up (`nocv` is always added back)"}},
        {"SrvFileExts", Type::TextList, 0, +[](F& f) -> auto& { return f.srvAcceptedExts; },
         {"array of texts", "pdf, ps, xps, oxps, xml, json, js, csv, xls, xlsx, ods, zip, tar, enm, cvw",
          "extensions the server accepts; an item holding anything else is uploaded with a log excerpt and counts "
          "as rejected"}},
        {"MinFilesToZip", Type::Integer, 0, +[](F& f) -> auto& { return f.minFilesToZip; },
         {"integer", "0",
          "**an offset from 10**: a folder is zipped from 10 + this many files on (so -8 zips folders of 2 files or "
          "more)"},
         {.min = -ZIP_OFFSET,
          .max = U32_MAX - ZIP_OFFSET,
          .def = ZIP_OFFSET,
          .offset = ZIP_OFFSET,
          .outOfRange = OutOfRange::Clamp,
          .note = " (an offset from 10 files)"}},
        {"UseDirName", Type::Boolean, 0, +[](F& f) -> auto& { return f.useDirName; },
         {"boolean", "false",
          "the client sends a dropped folder with a `set_title.json` naming it, unless the folder holds a `.json` "
          "file"}},
        {"ConcurrentUploads", Type::Integer, 0, +[](F& f) -> auto& { return f.uploadThreads; },
         {"integer", "2", "upload worker threads"}, secs(Settings::DEF_UPL_THREAD_COUNT)},
        {"EnableLogging", Type::Boolean, 0, +[](F& f) -> auto& { return f.trace; },
         {"boolean", "false", "trace lines in the log"}},
        {"EnableCurlDbgLog", Type::Boolean, 0, +[](F& f) -> auto& { return f.curlDbgLog; },
         {"boolean", "false", "libcurl's own trace in the log (with `EnableLogging`)"}},
        {"AllowRemoteConfig", Type::Boolean, DataRoute, +[](F& f) -> auto& { return f.allowRemote; },
         {"boolean", "false",
          "lets clients on other machines (see `IpcListenAll`) change the configuration, pause, resume and run "
          "configuration tests; never where data comes from or goes to: a remote save that changes a data route "
          "(a key so marked here) is refused, naming the key"}},
        {IPC_PORT_KEY, Type::Integer, 0, +[](F& f) -> auto& { return f.ipcPort; },
         {"integer", "45654",
          "the TCP port clients connect to; on a change the new port opens beside the old one, whose connections "
          "send the answers already in flight (for 75 s at most) and then close"},
         {.min = 1, .max = 65535, .def = Settings::IPC_DEFAULT_SVC_PORT}},
        {"IpcForceIP4", Type::Boolean, 0, +[](F& f) -> auto& { return f.ipcForceIP4; },
         {"boolean", "false", "listen on IPv4 only"}},
        {"IpcListenAll", Type::Boolean, DataRoute, +[](F& f) -> auto& { return f.ipcListenAll; },
         {"boolean", "false", "listen for clients on every interface; otherwise on loopback only"}},
        {"MaxConnIdleSecs", Type::Integer, 0, +[](F& f) -> auto& { return f.maxIdleSecs; },
         {"integer", "600", "idle client connections are closed after this"}, secs(Settings::DEF_MAX_IDLE_SECS)},
        {"RescanSecs", Type::Integer, 0, +[](F& f) -> auto& { return f.rescanSecs; },
         {"integer", "300",
          "Incoming is listed again this often. Change notifications (inotify) miss what others write on network "
          "and FUSE file systems, and a burst can overflow them; the rescan finds such items within this time. Five "
          "minutes keeps an idle service idle; lower it for Incoming on a network share"},
         secs(Settings::DEF_RESCAN_SECS)},
        {"SrvURL", Type::Url, DataRoute | Connection, +[](F& f) -> auto& { return f.inet.srvUrl; },
         {"URL", "the build's `CVZ_DEFAULT_SITE`", "the upload server's primary site"},
         {},
         {},
         &Inet::InetCfg::DEFAULT_SITE},
        {"SrvURL2", Type::Url, DataRoute | Connection, +[](F& f) -> auto& { return f.inet.srvUrl2; },
         {"URL", "the build's `CVZ_DEFAULT_SITE2`", "the upload server's secondary site"},
         {},
         {},
         &Inet::InetCfg::DEFAULT_SITE2},
        {"UseProxy", Type::Boolean, DataRoute | Connection, +[](F& f) -> auto& { return f.inet.useProxy; },
         {"boolean", "false", "go through a proxy"}},
        {"UseDefaultProxy", Type::Boolean, DataRoute | Connection,
         +[](F& f) -> auto& { return f.inet.useDefaultProxy; },
         {"boolean", "false", "with `UseProxy`: the system proxy (the `http_proxy` environment) rather than `ProxyURI`"}},
        {"ProxyURI", Type::Text, DataRoute | Connection, +[](F& f) -> auto& { return f.inet.proxyUri; },
         {"text", "none", "the proxy to use"}},
        {"AuthenticateWithProxy", Type::Boolean, DataRoute | Connection,
         +[](F& f) -> auto& { return f.inet.authWithProxy; },
         {"boolean", "false", "authenticate to the proxy"}},
        {"UseAccountCredentials", Type::Boolean, DataRoute | Connection,
         +[](F& f) -> auto& { return f.inet.useAccountCreds; },
         {"boolean", "false", "with the service account's own credentials rather than the two below"}},
        {"ProxyAuthenticationMethod", Type::Choice, DataRoute | Connection,
         +[](F& f) -> auto& { return f.inet.proxyAuthMethod; },
         {"text", "`Auto`", "`Negotiate`, `NTLM`, `Digest`, `Auto` or `Basic`"}},
        {"ProxyUserName", Type::Text, DataRoute | Connection, +[](F& f) -> auto& { return f.inet.proxyUser; },
         {"text", "none", "the proxy user"}},
        {"ProxyPassword", Type::Text, DataRoute | Connection | Secret,
         +[](F& f) -> auto& { return f.inet.proxyPassword; },
         {"text", "none", "the proxy user's password"},
         {},
         {"UseProxy", "UseDefaultProxy", "ProxyURI", "ProxyUserName"}},
        {"SmtpHost", Type::Text, DataRoute, +[](F& f) -> auto& { return f.email.smtpUrl; },
         {"text", "none", "mail server for alerts (`smtp://` is added when missing); no host, no mail"}},
        {"SmtpSender", Type::Text, DataRoute, +[](F& f) -> auto& { return f.email.sender; },
         {"text", "none", "the alert's From"}},
        {"SmtpRecipient", Type::Text, DataRoute, +[](F& f) -> auto& { return f.email.recipient; },
         {"text", "none",
          "the alerts' recipients: an address, or several separated by commas or semicolons; every one must be "
          "accepted by the mail server, else nobody is sent the alert"}},
        {"SmtpOverSSL", Type::Boolean, DataRoute, +[](F& f) -> auto& { return f.email.overSsl; },
         {"boolean", "false", "require TLS (STARTTLS)"}},
        {"SmtpEnableAuth", Type::Boolean, DataRoute, +[](F& f) -> auto& { return f.email.enableAuth; },
         {"boolean", "false", "authenticate to the mail server"}},
        {"SmtpUseDefaultCreds", Type::Boolean, DataRoute, +[](F& f) -> auto& { return f.email.useDefaultCreds; },
         {"boolean", "false", "with `SmtpEnableAuth`: with the account's own credentials"}},
        {"SmtpUser", Type::Text, DataRoute, +[](F& f) -> auto& { return f.email.user; },
         {"text", "none", "the mail server's user"}},
        {"SmtpPass", Type::Text, DataRoute | Secret, +[](F& f) -> auto& { return f.email.password; },
         {"text", "none", "the mail server user's password"},
         {},
         {"SmtpHost", "SmtpUser"}},
        {"MetricsFile", Type::Path, DataRoute, +[](F& f) -> auto& { return f.metricsFile; },
         {"path", "none",
          "where the service writes its metrics for Prometheus (see \"Metrics for fleet monitoring\"); an absolute "
          "path ending in `.prom`, else nothing is written"}},
        {"BandwidthLimit", Type::Bandwidth, 0, +[](F& f) -> auto& { return f.bandwidthLimit; },
         {"text", "`off`",
          "one budget shared by every upload's file bodies (calls to the server are never held back): `off`, a rate "
          "(`512k` KiB/s, `2M` MiB/s, `1G` GiB/s; digits alone are KiB/s; `0` holds uploads: nothing is sent and "
          "nothing counts as failed) or a weekly timetable of slots `[DAY[-DAY]-]HH:MM,RATE` separated by blanks, "
          "for example `Mon-Fri-08:00,256k Mon-Fri-18:00,off Sat-00:00,2M`. A day (`Mon` … `Sun`, or a range such "
          "as `Mon-Fri` or `Sat-Mon`) limits a slot to those days; the slot that began last, local time, is in "
          "force, round the week (before the week's first slot, its last). A save or the next slot takes hold "
          "within a second, without restarting uploads in flight; an upload held on the way for more than 20 s "
          "closes its connection (before the server's idle limit would end it, counting no failure) and goes on "
          "from what the server holds once the limit lets it. `cvzuzi config test` names a fault with its "
          "character, as `at character 10: the hour 25 is past 23`"},
         {},
         {},
         &BANDWIDTH_OFF},
    };
// clang-format on
}

template <class T> T& fieldIn(FieldOf<T> field, const F& f)
{
    // The slots name members; reading one through a const object changes nothing.
    return field(const_cast<F&>(f));
}

std::int64_t integerFrom(const Integer& range, std::int64_t stored)
{
    if (stored >= range.min && stored <= range.max)
        return stored + range.offset;
    switch (range.outOfRange) {
    case OutOfRange::Default:
        return range.def;
    case OutOfRange::Clamp:
        return std::clamp(stored, range.min, range.max) + range.offset;
    case OutOfRange::Max:
        return range.max + range.offset;
    }
    return range.def;
}

void readKey(const Key& key, const json::Value& v, F& f)
{
    std::visit(
        [&](auto field) {
            using Field = decltype(field);
            if constexpr (std::is_same_v<Field, std::monostate>) {
                return;
            } else {
                auto& value = field(f);
                using T = std::remove_reference_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // A blank text keeps a default such as the bandwidth's "off".
                    const std::string text = v.strOrEmpty();
                    if (!text.empty() || !key.textDefault)
                        value = text;
                } else if constexpr (std::is_same_v<T, Settings::path>) {
                    value = v.strOrEmpty();
                } else if constexpr (std::is_same_v<T, bool>) {
                    value = v.isTrue();
                } else if constexpr (std::is_same_v<T, Settings::CfgFileExts>) {
                    value = Settings::CfgFileExts(v.isArray() ? json::Array(v) : json::Array());
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    value = Settings::parseId(v);
                } else {
                    value = static_cast<T>(integerFrom(key.range, v.intOrZero()));
                }
            }
        },
        key.slot);
}

} // namespace

json::Value Key::written(const F& f) const
{
    return std::visit(
        [&](auto field) -> json::Value {
            using Field = decltype(field);
            if constexpr (std::is_same_v<Field, std::monostate>) {
                return {};
            } else {
                const auto& value = fieldIn(field, f);
                using T = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return value.empty() || (textDefault && value == *textDefault) ? json::Value() : json::Value(value);
                } else if constexpr (std::is_same_v<T, Settings::path>) {
                    return value.empty() ? json::Value() : json::Value(value.string());
                } else if constexpr (std::is_same_v<T, bool>) {
                    return value ? json::Value(true) : json::Value();
                } else if constexpr (std::is_same_v<T, Settings::CfgFileExts>) {
                    return value.empty() ? json::Value() : json::Value(value.list());
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // Ids are written when they are set, that is positive.
                    return value > 0 ? json::Value(static_cast<long long>(value)) : json::Value();
                } else {
                    const auto n = static_cast<std::int64_t>(value);
                    return n == range.def ? json::Value() : json::Value(static_cast<long long>(n - range.offset));
                }
            }
        },
        slot);
}

void Key::copy(const F& from, F& to) const
{
    std::visit(
        [&](auto field) {
            if constexpr (!std::is_same_v<decltype(field), std::monostate>)
                field(to) = fieldIn(field, from);
        },
        slot);
}

const std::vector<Key>& keys()
{
    static const std::vector<Key> table = makeKeys();
    return table;
}

const Key* find(std::string_view name)
{
    const auto& all = keys();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Key& k) { return name == k.name; });
    return it == all.end() ? nullptr : &*it;
}

std::vector<std::string> namesWith(Role role)
{
    std::vector<std::string> names;
    for (const Key& key : keys())
        if (key.is(role))
            names.emplace_back(key.name);
    return names;
}

std::vector<std::string> missingRequired(const F& f)
{
    std::vector<std::string> missing;
    for (const Key& key : keys())
        if (key.is(Required) && key.written(f).isAbsent())
            missing.emplace_back(key.name);
    return missing;
}

std::vector<std::string> missingRequired(const json::Object& o)
{
    F f;
    for (const Key& key : keys())
        if (key.is(Required))
            readKey(key, o.get(key.name), f);
    return missingRequired(f);
}

F read(const json::Object& o)
{
    F f;
    for (const Key& key : keys())
        readKey(key, o.get(key.name), f);
    if (f.backupExpireSecs == 0 && o.get(LEGACY_BACKUP_FLAG).isTrue())
        f.backupExpireSecs = Settings::BACKUP_NO_EXPIRE;
    return f;
}

json::Object write(const F& f)
{
    json::Object o;
    for (const Key& key : keys())
        if (json::Value v = key.written(f); !v.isAbsent())
            o.set(key.name, v);
    return o;
}

Inet::InetCfg::Fields readConnection(const json::Object& o)
{
    F f;
    for (const Key& key : keys())
        if (key.is(Connection))
            readKey(key, o.get(key.name), f);
    return f.inet;
}

json::Object writeConnection(const Inet::InetCfg::Fields& inet)
{
    F f;
    f.inet = inet;
    json::Object o;
    for (const Key& key : keys())
        if (json::Value v = key.written(f); key.is(Connection) && !v.isAbsent())
            o.set(key.name, v);
    return o;
}

std::string referenceTable()
{
    std::string table = "| key | type | default | meaning |\n|---|---|---|---|\n";
    for (const Key& key : keys()) {
        std::string meaning = key.reference.meaning;
        if (key.is(DataRoute))
            meaning += "; a data route";
        table += std::string("| `") + key.name + "` | " + key.reference.type + " | " + key.reference.fallback + " | " +
                 meaning + " |\n";
    }
    return table;
}

} // namespace SettingsSchema
