/*
 * Decisions the client's windows take, kept as plain functions over settings, paths and service
 * data so they can be used without any window. The central piece is a table, built once, that
 * links each control of the configuration dialog to the setting keys it edits. Each entry has one
 * function that reads its value from Settings and one that writes it into Settings::Fields.
 * ShownSettings::from fills the dialog through the first, and editedSettings turns the dialog's
 * values back into Settings through the second. The test-line helpers use the same line prefixes
 * the service writes, so the client's own log-folder test is coloured and judged like the
 * service's lines.
 */
#include "CVZuzi/CVZuziUI/ViewRules.h"

#include "common/commands/TestCfg.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ui {

namespace fs = std::filesystem;

// Picks by the squared diagonal of the size multiplied by the scale, so no square root is needed.
// 1280×720 at 1.0 gives 2,156,800, below 2,300,000: small. 1920×1080 gives 4,852,800: middle.
// 1920×1080 at 1.25 becomes 2400×1350 and 7,582,500: big.
std::string backgroundImageFor(int width, int height, double scale)
{
    const auto w = static_cast<std::int64_t>(width * scale);
    const auto h = static_cast<std::int64_t>(height * scale);
    const std::int64_t d = w * w + h * h;
    if (d < 2'300'000)
        return "wndBkgSml.png";
    return d >= 5'000'000 ? "wndBkgBig.png" : "wndBkgMid.png";
}

// Each accepted extension becomes *.ext, joined by semicolons: [pdf, doc] gives "*.pdf;*.doc",
// placed in the label before allFilesWildcard. With no accepted extensions, the caller's wildcard
// is returned unchanged.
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
    // rfind from position 0 can only match at the start, so this is a starts-with test. The
    // prefixes are tried in the order below and the first that matches decides; a line with none
    // of them is Plain.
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

// An error outranks any warning: both flags set still gives the failed verdict.
std::string testVerdict(bool hasError, bool hasWarning)
{
    if (hasError)
        return "Configuration test failed!";
    return hasWarning ? "Configuration test passed with warnings!" : "Configuration test successful.";
}

// Proves the folder usable by creating, writing, reading back and deleting a scratch file named
// delme.tst in it. The first step that fails returns its message, and no later step runs.
// std::nullopt means every step passed; a standard exception on the way becomes an "Exception:"
// message instead of leaving the function.
std::optional<std::string> logFolderFailure(const fs::path& folder)
{
    try {
        std::error_code ec;
        // With the error_code overload a failing lookup yields false rather than throwing, so an
        // unreachable folder is reported as not existing.
        if (!fs::is_directory(folder, ec))
            return "Folder " + logQuoted(folder) + " does not exist.";
        const fs::path file = folder / "delme.tst";
        {
            // Truncating means a file left by an earlier run cannot disturb the read-back check;
            // the block closes the stream before the file is reopened for reading.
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
            // The whole file must be exactly the four bytes written; anything else counts as
            // unreadable.
            if (content != "test")
                return std::string("Read access not granted. Can not read from file.");
        }
        // remove returns false when the file was not there and sets ec on an error; the message
        // carries ec's text, which may be empty.
        if (!fs::remove(file, ec) || ec)
            return "Delete access not granted. Can not remove file. " + ec.message();
        return std::nullopt;
    } catch (const std::exception& e) {
        return "Exception: " + std::string(e.what());
    }
}

// Produces lines with the service's own prefixes so testLineKind treats them like service lines.
// Success gives a Pass line; failure gives a Warning line followed by Description lines, which
// keep the warning colour. The first line has no prefix and is shown plain.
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

// Makes paths comparable: absolute, with . and .. folded, and a trailing separator dropped, so
// "/data/in/" and "/data/x/../in" both become "/data/in". The root keeps its separator, since
// dropping it would leave no folder.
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
    // Compares whole path elements, not characters: /data/in/backup lies inside /data/in, but
    // /data/inbox does not, because "inbox" differs from "in". Running out of elements in `inner`
    // before `outer` ends means `inner` is higher up.
    const fs::path in = normalFolder(inner), out = normalFolder(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i)
        if (i == in.end() || *i != *o)
            return false;
    return true;
}

// Compares byte by byte with ASCII case folding; the unsigned char parameters keep std::toupper
// defined for bytes above 127. Different lengths never match.
bool sameNoCase(const std::string& a, const char* b)
{
    const std::string bs(b);
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

} // namespace

// Decides whether a folder chosen for `which` is refused, accepted, or accepted only after the
// user answers the returned question. `which` picks the incoming folder only when it is exactly
// "Incoming"; any other text checks the outgoing folder but still appears in the messages.
FolderChoice checkFolder(const std::string& which, const FolderSet& folders, const fs::path& saved, FolderPair pair)
{
    const fs::path& folder = which == "Incoming" ? folders.incoming : folders.outgoing;
    // Overlap with the backup folder is checked both ways: either lying inside the other, or both
    // being the same, is refused.
    if (insideOrSame(folders.backup, folder))
        return {FolderChoice::Refuse, "Backup folder must not be inside or be the same as " + which +
                                          " folder. Please choose different folder."};
    if (insideOrSame(folder, folders.backup))
        return {FolderChoice::Refuse,
                which + " folder must not be inside Backup folder. Please choose different folder."};
    // Incoming and outgoing are checked against each other only when the caller asks for it with
    // FolderPair::Checked.
    if (pair == FolderPair::Checked) {
        // Named after the folder that lies inside the other.
        if (insideOrSame(folders.incoming, folders.outgoing))
            return {FolderChoice::Refuse, "Incoming folder must not be inside or be the same as Outgoing folder. "
                                          "Please adjust folder paths."};
        if (insideOrSame(folders.outgoing, folders.incoming))
            return {FolderChoice::Refuse, "Outgoing folder must not be inside or be the same as Incoming folder. "
                                          "Please adjust folder paths."};
    }
    // The folder already saved in the settings is accepted as it is, without looking at what it
    // contains.
    if (!saved.empty() && normalFolder(folder) == normalFolder(saved))
        return {};
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // A path that does not exist yet is accepted; the error_code overload reports it instead of
    // throwing.
    if (!fs::exists(status))
        return {};
    if (!fs::is_directory(status))
        return {FolderChoice::Refuse, which + " path exists but is not a folder. Please choose a folder."};

    // Names are listed until the text reaches 333 bytes; then it is cut to that length with
    // cutUtf8 and "..." is appended, and later names are only counted. With names a, b and c the
    // message ends "3 items: a;b;c;".
    constexpr std::size_t LIST_LIMIT = 333;
    std::string list;
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // A BACKUP or LOG entry, in any letter case, refuses the folder at once, before the rest
        // is counted.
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
    // An existing but empty folder is accepted without asking.
    if (count == 0)
        return {};
    return {FolderChoice::Ask, which +
                                   " folder exists and any allowed items in it will be uploaded. Are you sure you "
                                   "want to use it?\n\nFolder contains " +
                                   std::to_string(count) + " item" + (count == 1 ? ": " : "s: ") + list};
}

// Built once. Values are seconds: 86,400 is a day, 604,800 seven days, 2,592,000 thirty days and
// 31,536,000 365 days; 0 pairs with "never" and BACKUP_NO_EXPIRE with "forever".
const std::vector<RetentionChoice>& retentionChoices()
{
    static const std::vector<RetentionChoice> choices{{"never", 0},           {"1 day", 86'400},
                                                      {"1 week", 604'800},    {"30 days", 2'592'000},
                                                      {"1 year", 31'536'000}, {"forever", Settings::BACKUP_NO_EXPIRE}};
    return choices;
}

// Joins the extensions with IGN_EXT_DELIM. An empty list shows as UNKNOWN_EXTS or as blank, as
// whenEmpty says; extsFromText reads either back as an empty list, so showing and reading back
// keep it empty.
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

// Splits at every IGN_EXT_DELIM without trimming, so pieces are kept even when empty. Two
// delimiters in a row yield an empty item between them, and a trailing delimiter yields an empty
// last item.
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

using F = Settings::Fields;

// Each control's value must hold the alternative its kind uses; otherwise std::get throws
// std::bad_variant_access.
bool checked(const ControlValue& v) { return std::get<bool>(v); }
const std::string& textOf(const ControlValue& v) { return std::get<std::string>(v); }
std::int64_t selectionOf(const ControlValue& v) { return std::get<std::int64_t>(v); }

// An empty field stays empty; a relative folder is made absolute against the current working
// directory.
fs::path absoluteFolder(const ControlValue& v)
{
    const fs::path folder = textOf(v);
    return folder.empty() ? folder : fs::absolute(folder);
}

// A count as typed; absent when it is no count a setting can hold.
std::optional<std::uint32_t> countIn(const std::string& text)
{
    std::uint32_t count = 0;
    // std::from_chars takes no sign or leading space and fails on overflow, and the end check
    // rejects trailing characters. "12" gives 12, while " 12", "12a" and 4294967296 give nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return count;
}

// Each entry names the control, its page and kind, the setting keys it edits (the ones
// editedSettings compares), any choice labels, a show function reading Settings and a take
// function writing Settings::Fields. A choice's value is its selection index, except for
// Retention, whose value is the number of seconds itself. An unreadable MinFilesToZip keeps
// whatever f already holds, which in fromShown is the received count.
std::vector<ShownControl> makeShownControls()
{
    using enum ControlKind;
    // clang-format off
    return {
        {Control::RemoteAdmin, Page::Service, Check, {"AllowRemoteConfig"}, {},
         [](const Settings& s) -> ControlValue { return s.allowRemote(); },
         [](const ControlValue& v, F& f) { f.allowRemote = checked(v); }},

        {Control::Trace, Page::Diagnostic, Check, {"EnableLogging"}, {},
         [](const Settings& s) -> ControlValue { return s.mustTrace(); },
         [](const ControlValue& v, F& f) { f.trace = checked(v); }},
        {Control::Retention, Page::Diagnostic, ControlKind::Retention, {"BackupExpireSecs"}, {},
         [](const Settings& s) -> ControlValue { return std::int64_t{s.backupExpireSecs()}; },
         [](const ControlValue& v, F& f) { f.backupExpireSecs = static_cast<std::uint32_t>(selectionOf(v)); }},
        {Control::BackupDir, Page::Diagnostic, Text, {"BackupFolder"}, {},
         [](const Settings& s) -> ControlValue { return s.backupDir().string(); },
         [](const ControlValue& v, F& f) { f.backupDir = absoluteFolder(v); }},

        {Control::SmtpHost, Page::Notifications, Text, {"SmtpHost"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().smtpUrl(); },
         [](const ControlValue& v, F& f) { f.email.smtpUrl = textOf(v); }},
        {Control::SmtpSsl, Page::Notifications, Check, {"SmtpOverSSL"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().overSsl(); },
         [](const ControlValue& v, F& f) { f.email.overSsl = checked(v); }},
        {Control::Recipient, Page::Notifications, Text, {"SmtpRecipient"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().recipient(); },
         [](const ControlValue& v, F& f) { f.email.recipient = textOf(v); }},
        {Control::Sender, Page::Notifications, Text, {"SmtpSender"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().sender(); },
         [](const ControlValue& v, F& f) { f.email.sender = textOf(v); }},
        {Control::SmtpAuth, Page::Notifications, Check, {"SmtpEnableAuth"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().enableAuth(); },
         [](const ControlValue& v, F& f) { f.email.enableAuth = checked(v); }},
        {Control::SmtpCreds, Page::Notifications, Choice, {"SmtpUseDefaultCreds"},
         {"Use Current User Credentials", "Use Specified Credentials"},
         [](const Settings& s) -> ControlValue { return std::int64_t{s.emailCfg().useDefaultCreds() ? 0 : 1}; },
         [](const ControlValue& v, F& f) { f.email.useDefaultCreds = selectionOf(v) == 0; }},
        {Control::SmtpUser, Page::Notifications, Text, {"SmtpUser"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().user(); },
         [](const ControlValue& v, F& f) { f.email.user = textOf(v); }},
        {Control::SmtpPassword, Page::Notifications, Text, {"SmtpPass"}, {},
         [](const Settings& s) -> ControlValue { return s.emailCfg().password(); },
         [](const ControlValue& v, F& f) { f.email.password = textOf(v); }},

        {Control::ProxyKind, Page::Proxy, Choice, {"UseProxy", "UseDefaultProxy"},
         {"No Proxy", "Use System Default", "Use Proxy URL"},
         [](const Settings& s) -> ControlValue {
             const Inet::InetCfg& inet = s.inetCfg();
             // Two flags become one choice: useProxy off shows No Proxy whatever useDefaultProxy
             // says; otherwise useDefaultProxy picks System Default over Proxy URL.
             return std::int64_t{!inet.useProxy() ? NO_PROXY : inet.useDefaultProxy() ? SYSTEM_PROXY : PROXY_URL};
         },
         [](const ControlValue& v, F& f) {
             // Reading back sets both flags from the selection, so No Proxy also clears
             // useDefaultProxy; editedSettings keeps the received flag unless the user changed the
             // choice.
             f.inet.useProxy = selectionOf(v) != NO_PROXY;
             f.inet.useDefaultProxy = selectionOf(v) == SYSTEM_PROXY;
         }},
        {Control::ProxyUri, Page::Proxy, Text, {"ProxyURI"}, {},
         [](const Settings& s) -> ControlValue { return s.inetCfg().proxyUri(); },
         [](const ControlValue& v, F& f) { f.inet.proxyUri = textOf(v); }},
        {Control::ProxyAuth, Page::Proxy, Choice, {"AuthenticateWithProxy", "UseAccountCredentials"},
         {"No Proxy Authentication", "Use Default Credentials", "Use Specified Credentials"},
         [](const Settings& s) -> ControlValue {
             const Inet::InetCfg& inet = s.inetCfg();
             // The same folding for authentication: authWithProxy off shows No Proxy
             // Authentication regardless of useAccountCreds.
             return std::int64_t{!inet.authWithProxy() ? NO_PROXY_AUTH
                                 : inet.useAccountCreds() ? DEFAULT_CREDS : SPECIFIED_CREDS};
         },
         [](const ControlValue& v, F& f) {
             // Both No Proxy Authentication and Use Specified Credentials clear useAccountCreds.
             f.inet.authWithProxy = selectionOf(v) != NO_PROXY_AUTH;
             f.inet.useAccountCreds = selectionOf(v) == DEFAULT_CREDS;
         }},
        {Control::ProxyUser, Page::Proxy, Text, {"ProxyUserName"}, {},
         [](const Settings& s) -> ControlValue { return s.inetCfg().proxyUser(); },
         [](const ControlValue& v, F& f) { f.inet.proxyUser = textOf(v); }},
        {Control::ProxyAuthType, Page::Proxy, Choice, {"ProxyAuthenticationMethod"},
         Inet::InetCfg::proxyAuthMethodsAsStrs(),
         [](const Settings& s) -> ControlValue { return std::int64_t{s.inetCfg().proxyAuthMethodEnum()}; },
         [](const ControlValue& v, F& f) {
             // With nothing selected, the first method.
             const auto method = static_cast<unsigned>(std::max<std::int64_t>(0, selectionOf(v)));
             // The selection index is used as the method's enum value, as the show side uses
             // proxyAuthMethodEnum for it, so the labels from proxyAuthMethodsAsStrs are taken to
             // be in that order.
             f.inet.proxyAuthMethod = Inet::InetCfg::proxyAuthMethodFromEnum(method);
         }},
        {Control::ProxyPassword, Page::Proxy, Text, {"ProxyPassword"}, {},
         [](const Settings& s) -> ControlValue { return s.inetCfg().proxyPassword(); },
         [](const ControlValue& v, F& f) { f.inet.proxyPassword = textOf(v); }},

        {Control::IncomingDir, Page::System, Text, {"ReceiveFolder"}, {},
         [](const Settings& s) -> ControlValue { return s.incomingDir().string(); },
         [](const ControlValue& v, F& f) { f.incomingDir = absoluteFolder(v); }},
        {Control::IgnoredExts, Page::System, Text, {"IgnoredExtension"}, {},
         [](const Settings& s) -> ControlValue { return extsText(s.ignoredExtensions(), EmptyExts::Blank); },
         [](const ControlValue& v, F& f) { f.ignoredExts = extsFromText(textOf(v)); }},
        {Control::AcceptedExts, Page::System, Text, {"SrvFileExts"}, {},
         [](const Settings& s) -> ControlValue { return extsText(s.srvAcceptedFileExts(), EmptyExts::Unknown); },
         [](const ControlValue& v, F& f) { f.srvAcceptedExts = extsFromText(textOf(v)); }},
        {Control::OutgoingDir, Page::System, Text, {"SpoolFolder"}, {},
         [](const Settings& s) -> ControlValue { return s.outgoingDir().string(); },
         [](const ControlValue& v, F& f) { f.outgoingDir = absoluteFolder(v); }},
        {Control::MinFilesToZip, Page::System, Text, {"MinFilesToZip"}, {},
         [](const Settings& s) -> ControlValue { return std::to_string(s.minFileCountToZip()); },
         [](const ControlValue& v, F& f) { f.minFilesToZip = countIn(textOf(v)).value_or(f.minFilesToZip); }},
        {Control::UseDirName, Page::System, Check, {"UseDirName"}, {},
         [](const Settings& s) -> ControlValue { return s.useDirName(); },
         [](const ControlValue& v, F& f) { f.useDirName = checked(v); }},
        {Control::SrvUrl, Page::System, Text, {"SrvURL"}, {},
         [](const Settings& s) -> ControlValue { return s.inetCfg().srvUrl(); },
         [](const ControlValue& v, F& f) { f.inet.srvUrl = textOf(v); }},
        {Control::SrvUrl2, Page::System, Text, {"SrvURL2"}, {},
         [](const Settings& s) -> ControlValue { return s.inetCfg().srvUrl2(); },
         [](const ControlValue& v, F& f) { f.inet.srvUrl2 = textOf(v); }},
        {Control::BandwidthLimit, Page::System, Text, {"BandwidthLimit"}, {},
         [](const Settings& s) -> ControlValue { return s.bandwidthLimit(); },
         [](const ControlValue& v, F& f) {
             // A blank field saves "off".
             const bool blank = textOf(v).find_first_not_of(" \t") == std::string::npos;
             // Only spaces and tabs count as blank; anything else is stored exactly as typed,
             // surrounding spaces included.
             f.bandwidthLimit = blank ? Settings::BANDWIDTH_OFF : textOf(v);
         }},
    };
    // clang-format on
}

// The received settings with the shown values in place of theirs.
Settings fromShown(const Settings& received, const ShownSettings& shown)
{
    // Starting from the received fields leaves every field that no control writes as it was; each
    // control then overwrites only its own fields.
    Settings::Fields f = received.fields();
    for (const ShownControl& control : shownControls())
        control.take(shown[control.control], f);
    return Settings(std::move(f));
}

} // namespace

// Built on first use and shared afterwards; C++ initialises the static once, even with concurrent
// first calls.
const std::vector<ShownControl>& shownControls()
{
    static const std::vector<ShownControl> controls = makeShownControls();
    return controls;
}

// A linear search of the table; a control with no entry throws std::out_of_range naming its
// number.
const ShownControl& shownControl(Control control)
{
    const std::vector<ShownControl>& controls = shownControls();
    const auto found =
        std::find_if(controls.begin(), controls.end(), [&](const ShownControl& c) { return c.control == control; });
    if (found == controls.end())
        throw std::out_of_range("no shown control " + std::to_string(static_cast<int>(control)));
    return *found;
}

// Fills every control in table order; editedSettings calls it on the received settings to get what
// the dialog showed before any edit.
ShownSettings ShownSettings::from(const Settings& s)
{
    ShownSettings shown;
    for (const ShownControl& control : shownControls())
        shown[control.control] = control.show(s);
    return shown;
}

Settings editedSettings(const Settings& received, const ShownSettings& shown)
{
    // A key is replaced only where the user changed what the dialog showed; one the dialog left
    // alone keeps its received value (showing and reading back may change its form, as an
    // unknown proxy method read back as "Auto").
    const Settings unchanged = fromShown(received, ShownSettings::from(received));
    const Settings edited = fromShown(received, shown);
    // merged starts as the received fields, so keys that no control lists are carried over
    // untouched.
    Settings::Fields merged = received.fields();
    for (const ShownControl& control : shownControls())
        for (const char* name : control.keys) {
            const SettingsSchema::Key* key = SettingsSchema::find(name);
            if (!key)
                throw std::logic_error("the dialog shows the unknown setting \"" + std::string(name) + "\"");
            // Received useProxy false with useDefaultProxy true shows No Proxy, which reads back
            // with useDefaultProxy false in `unchanged` and, if left alone, in `edited`. The two
            // match, so merged keeps true. Choosing System Default makes both keys differ, so both
            // are copied.
            if (!(key->written(edited.fields()) == key->written(unchanged.fields())))
                key->copy(edited.fields(), merged);
        }
    return Settings(std::move(merged));
}

// Builds a one-line summary and a multi-line details text from the service's upload list. Each
// object entry adds a details line "name: status; note"; non-object entries are skipped.
// text.troubled counts entries with a last error, and only the first of them appears in the line.
// With two such entries the line reads "Service running - name: error (next attempt …) (and 1
// more)"; with none among three entries it reads "Service running - 3 uploads".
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
        // Values from the service go through escapeControls before they are put in either text.
        const std::string name = escapeControls(entry.get("name").strOrEmpty());
        const std::string note = Ipc::uploadNote(entry, now);
        text.details +=
            name + ": " + escapeControls(entry.get("sts").strOrEmpty()) + (note.empty() ? "" : "; " + note) + "\n";
        const std::string error = escapeControls(entry.get(Ipc::UPLOAD_LAST_ERROR).strOrEmpty());
        if (error.empty())
            continue;
        // Post-increment: the first erring entry finds 0 and goes on to fill `trouble`, while
        // later ones are only counted.
        if (troubled++ > 0)
            continue;
        // The line is short: the error first, then only how soon it is tried again.
        trouble = name + ": " + error;
        const json::Value next = entry.get(Ipc::UPLOAD_NEXT_ATTEMPT);
        // The next attempt is mentioned only when it is a positive integer.
        if (next.isInteger() && next.intOrZero() > 0)
            trouble += " (next attempt " + Ipc::distanceText(next.intOrZero(), now) + ")";
    }
    if (troubled > 0)
        text.line += " - " + trouble + (troubled > 1 ? " (and " + std::to_string(troubled - 1) + " more)" : "");
    else if (listed > 0)
        text.line += " - " + std::to_string(listed) + (listed == 1 ? " upload" : " uploads");
    // Drops the newline after the last details line.
    if (!text.details.empty())
        text.details.pop_back();
    return text;
}

} // namespace ui
