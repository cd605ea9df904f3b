#include "CVZuzi/CVZuziUI/ViewRules.h"

#include "common/commands/TestCfg.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <system_error>

namespace ui {

namespace fs = std::filesystem;

std::string backgroundImageFor(int width, int height, double scale)
{
    const auto w = static_cast<std::int64_t>(width * scale);
    const auto h = static_cast<std::int64_t>(height * scale);
    const std::int64_t d = w * w + h * h;
    if (d < 2'300'000)
        return "wndBkgSml.png";
    return d >= 5'000'000 ? "wndBkgBig.png" : "wndBkgMid.png";
}

std::string acceptedFilesWildcard(const Settings& settings, const std::string& allFilesWildcard)
{
    const json::Array& exts = settings.srvAcceptedFileExts().list();
    std::string list;
    for (std::size_t i = 0; i < exts.size(); ++i)
        list += (i ? ";*." : "*.") + exts.at(i).asString();
    if (list.empty())
        return allFilesWildcard;
    return "Accepted Files (" + list + ")|" + allFilesWildcard;
}

TestLineKind testLineKind(const std::string& line)
{
    const auto startsWith = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (startsWith(Ipc::TestCfg::TST_LINE_START_ERR))
        return TestLineKind::Error;
    if (startsWith(Ipc::TestCfg::TST_LINE_START_WARN))
        return TestLineKind::Warning;
    if (startsWith(Ipc::TestCfg::TST_LINE_START_PASS))
        return TestLineKind::Pass;
    if (startsWith(Ipc::TestCfg::TST_LINE_START_DESCR))
        return TestLineKind::Description;
    return TestLineKind::Plain;
}

std::string testVerdict(bool hasError, bool hasWarning)
{
    if (hasError)
        return "Configuration test failed!";
    return hasWarning ? "Configuration test passed with warnings!" : "Configuration test successful.";
}

std::optional<std::string> logFolderFailure(const fs::path& folder)
{
    try {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            return "Folder " + logQuoted(folder) + " does not exist.";
        const fs::path file = folder / "delme.tst";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            if (!out)
                return std::string("Write access not granted. Can not create file.");
            if (!(out << "test") || !out.flush())
                return std::string("Write access not granted. Can not write file.");
        }
        {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return std::string("Read access not granted. Can not open file.");
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content != "test")
                return std::string("Read access not granted. Can not read from file.");
        }
        if (!fs::remove(file, ec) || ec)
            return "Delete access not granted. Can not remove file. " + ec.message();
        return std::nullopt;
    } catch (const std::exception& e) {
        return "Exception: " + std::string(e.what());
    }
}

std::vector<std::string> logFolderTestLines(const fs::path& folder)
{
    std::vector<std::string> lines{"  Testing log folder UI access ..."};
    const std::optional<std::string> failure = logFolderFailure(folder);
    if (!failure) {
        lines.push_back(std::string(Ipc::TestCfg::TST_LINE_START_PASS) + "Passed log folder UI access test.");
        return lines;
    }
    lines.push_back(std::string(Ipc::TestCfg::TST_LINE_START_WARN) + "Failed log folder UI access test (" +
                    logQuoted(folder) + "):");
    lines.push_back(std::string(Ipc::TestCfg::TST_LINE_START_DESCR) + "Error: " + *failure);
    lines.push_back(std::string(Ipc::TestCfg::TST_LINE_START_DESCR) +
                    "Note: User interface will not be able use the log, the service is tested independently.");
    return lines;
}

namespace {

fs::path normalFolder(const fs::path& p)
{
    fs::path n = fs::absolute(p).lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path())
        n = n.parent_path();
    return n;
}

// Whether `inner` is `outer` or lies below it.
bool insideOrSame(const fs::path& inner, const fs::path& outer)
{
    const fs::path in = normalFolder(inner), out = normalFolder(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i)
        if (i == in.end() || *i != *o)
            return false;
    return true;
}

bool sameNoCase(const std::string& a, const char* b)
{
    const std::string bs(b);
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

} // namespace

FolderChoice checkFolder(const std::string& which, const FolderSet& folders, const fs::path& saved, FolderPair pair)
{
    const fs::path& folder = which == "Incoming" ? folders.incoming : folders.outgoing;
    if (insideOrSame(folders.backup, folder))
        return {FolderChoice::Refuse, "Backup folder must not be inside or be the same as " + which +
                                          " folder. Please choose different folder."};
    if (insideOrSame(folder, folders.backup))
        return {FolderChoice::Refuse,
                which + " folder must not be inside Backup folder. Please choose different folder."};
    if (pair == FolderPair::Checked) {
        // Named after the folder that lies inside the other.
        if (insideOrSame(folders.incoming, folders.outgoing))
            return {FolderChoice::Refuse, "Incoming folder must not be inside or be the same as Outgoing folder. "
                                          "Please adjust folder paths."};
        if (insideOrSame(folders.outgoing, folders.incoming))
            return {FolderChoice::Refuse, "Outgoing folder must not be inside or be the same as Incoming folder. "
                                          "Please adjust folder paths."};
    }
    if (!saved.empty() && normalFolder(folder) == normalFolder(saved))
        return {};
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status))
        return {};
    if (!fs::is_directory(status))
        return {FolderChoice::Refuse, which + " path exists but is not a folder. Please choose a folder."};

    constexpr std::size_t LIST_LIMIT = 333;
    std::string list;
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (sameNoCase(name, "BACKUP") || sameNoCase(name, "LOG"))
            return {FolderChoice::Refuse, which + " folder exists and contains \"" + name +
                                              "\". Please select different folder or clean it up first."};
        ++count;
        if (list.size() < LIST_LIMIT) {
            list += name + ";";
            if (list.size() >= LIST_LIMIT)
                list = cutUtf8(list, LIST_LIMIT) + "...";
        }
    }
    if (count == 0)
        return {};
    return {FolderChoice::Ask, which +
                                   " folder exists and any allowed items in it will be uploaded. Are you sure you "
                                   "want to use it?\n\nFolder contains " +
                                   std::to_string(count) + " item" + (count == 1 ? ": " : "s: ") + list};
}

const std::vector<RetentionChoice>& retentionChoices()
{
    static const std::vector<RetentionChoice> choices{{"never", 0},           {"1 day", 86'400},
                                                      {"1 week", 604'800},    {"30 days", 2'592'000},
                                                      {"1 year", 31'536'000}, {"forever", Settings::BACKUP_NO_EXPIRE}};
    return choices;
}

std::string extsText(const Settings::CfgFileExts& exts, EmptyExts whenEmpty)
{
    if (exts.empty())
        return whenEmpty == EmptyExts::Unknown ? UNKNOWN_EXTS : "";
    std::string text;
    for (std::size_t i = 0; i < exts.list().size(); ++i)
        text += (i ? std::string(1, Settings::IGN_EXT_DELIM) : "") + exts.list().at(i).asString();
    return text;
}

namespace {

Settings::CfgFileExts extsFromText(const std::string& text)
{
    json::Array list;
    if (text.empty() || text == UNKNOWN_EXTS)
        return Settings::CfgFileExts(list);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(Settings::IGN_EXT_DELIM, start);
        list.append(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return Settings::CfgFileExts(list);
}

} // namespace

ShownSettings ShownSettings::from(const Settings& s)
{
    ShownSettings v;
    const Inet::InetCfg& inet = s.inetCfg();
    const Inet::EmailCfg& mail = s.emailCfg();
    v.allowRemote = s.allowRemote();
    v.trace = s.mustTrace();
    v.backupExpireSecs = s.backupExpireSecs();
    v.backupDir = s.backupDir();
    v.smtpHost = mail.smtpUrl();
    v.smtpRecipient = mail.recipient();
    v.smtpSender = mail.sender();
    v.smtpOverSsl = mail.overSsl();
    v.smtpAuth = mail.enableAuth();
    v.smtpDefaultCreds = mail.useDefaultCreds();
    v.smtpUser = mail.user();
    v.smtpPassword = mail.password();
    v.useProxy = inet.useProxy();
    v.useDefaultProxy = inet.useDefaultProxy();
    v.proxyUri = inet.proxyUri();
    v.authWithProxy = inet.authWithProxy();
    v.useAccountCreds = inet.useAccountCreds();
    v.proxyAuthMethod = static_cast<unsigned>(inet.proxyAuthMethodEnum());
    v.proxyUser = inet.proxyUser();
    v.proxyPassword = inet.proxyPassword();
    v.incomingDir = s.incomingDir();
    v.outgoingDir = s.outgoingDir();
    v.ignoredExts = extsText(s.ignoredExtensions(), EmptyExts::Blank);
    v.acceptedExts = extsText(s.srvAcceptedFileExts(), EmptyExts::Unknown);
    v.minFilesToZip = s.minFileCountToZip();
    v.useDirName = s.useDirName();
    v.srvUrl = inet.srvUrl();
    v.srvUrl2 = inet.srvUrl2();
    v.bandwidthLimit = s.bandwidthLimit();
    return v;
}

namespace {

// The received settings with the shown values in place of theirs.
Settings fromShown(const Settings& received, const ShownSettings& v)
{
    const auto absoluteDir = [](const fs::path& p) { return p.empty() ? p : fs::absolute(p); };
    Settings::Fields f = received.fields();
    f.ignoredExts = extsFromText(v.ignoredExts);
    f.srvAcceptedExts = extsFromText(v.acceptedExts);
    f.incomingDir = absoluteDir(v.incomingDir);
    f.outgoingDir = absoluteDir(v.outgoingDir);
    f.inet = {.srvUrl = v.srvUrl,
              .srvUrl2 = v.srvUrl2,
              .useProxy = v.useProxy,
              .proxyUri = v.proxyUri,
              .useDefaultProxy = v.useDefaultProxy,
              .authWithProxy = v.authWithProxy,
              .useAccountCreds = v.useAccountCreds,
              .proxyAuthMethod = Inet::InetCfg::proxyAuthMethodFromEnum(v.proxyAuthMethod),
              .proxyUser = v.proxyUser,
              .proxyPassword = v.proxyPassword};
    f.backupExpireSecs = v.backupExpireSecs;
    f.backupDir = absoluteDir(v.backupDir);
    f.trace = v.trace;
    f.allowRemote = v.allowRemote;
    f.minFilesToZip = v.minFilesToZip;
    f.useDirName = v.useDirName;
    f.email = {.smtpUrl = v.smtpHost,
               .sender = v.smtpSender,
               .recipient = v.smtpRecipient,
               .overSsl = v.smtpOverSsl,
               .enableAuth = v.smtpAuth,
               .useDefaultCreds = v.smtpDefaultCreds,
               .user = v.smtpUser,
               .password = v.smtpPassword};
    const bool blank = v.bandwidthLimit.find_first_not_of(" \t") == std::string::npos;
    f.bandwidthLimit = blank ? Settings::BANDWIDTH_OFF : v.bandwidthLimit;
    return Settings(std::move(f));
}

} // namespace

Settings editedSettings(const Settings& received, const ShownSettings& v)
{
    // A key is replaced only where the user changed what the dialog showed; one the dialog left
    // alone keeps its received value (showing and reading back may change its form, as an
    // unknown proxy method read back as "Auto").
    const Settings unchanged = fromShown(received, ShownSettings::from(received));
    const Settings edited = fromShown(received, v);
    Settings::Fields merged = received.fields();
    for (const SettingsSchema::Key& key : SettingsSchema::keys())
        if (key.is(SettingsSchema::Shown) && !(key.written(edited.fields()) == key.written(unchanged.fields())))
            key.copy(edited.fields(), merged);
    return Settings(std::move(merged));
}

ServiceStatusText serviceStatusText(bool running, const Ipc::PauseReason& why, const json::Array& uploads,
                                    std::int64_t now)
{
    ServiceStatusText text;
    text.line = running ? std::string("Service running") : "Service paused " + why.describe(now);
    std::string trouble;
    std::size_t& troubled = text.troubled;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        if (!uploads.at(i).isObject())
            continue;
        ++listed;
        const json::Object entry = uploads.at(i).asObject();
        const std::string name = escapeControls(entry.get("name").strOrEmpty());
        const std::string note = Ipc::uploadNote(entry, now);
        text.details +=
            name + ": " + escapeControls(entry.get("sts").strOrEmpty()) + (note.empty() ? "" : "; " + note) + "\n";
        const std::string error = escapeControls(entry.get(Ipc::UPLOAD_LAST_ERROR).strOrEmpty());
        if (error.empty())
            continue;
        if (troubled++ > 0)
            continue;
        // The line is short: the error first, then only how soon it is tried again.
        trouble = name + ": " + error;
        const json::Value next = entry.get(Ipc::UPLOAD_NEXT_ATTEMPT);
        if (next.isInteger() && next.intOrZero() > 0)
            trouble += " (next attempt " + Ipc::distanceText(next.intOrZero(), now) + ")";
    }
    if (troubled > 0)
        text.line += " - " + trouble + (troubled > 1 ? " (and " + std::to_string(troubled - 1) + " more)" : "");
    else if (listed > 0)
        text.line += " - " + std::to_string(listed) + (listed == 1 ? " upload" : " uploads");
    if (!text.details.empty())
        text.details.pop_back();
    return text;
}

} // namespace ui
