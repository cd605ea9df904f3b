#pragma once
// What the client's windows show and decide, kept apart from the windows so that each rule can be
// checked without a display: texts cut to their byte limits, summaries, folder checks, the
// configuration the dialog sends.

#include "common/commands/ServiceStatus.h"
#include "common/settings/Settings.h"
#include "foundation/json/Json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ui {

// The main window's background picture for a screen of width x height pixels at the given scale.
std::string backgroundImageFor(int width, int height, double scale);

// The browse dialog's filter: the accepted types first, every file still selectable.
std::string acceptedFilesWildcard(const Settings& settings, const std::string& allFilesWildcard);

// How a line of the configuration test is shown.
enum class TestLineKind { Error, Warning, Pass, Description, Plain };
TestLineKind testLineKind(const std::string& line);
std::string testVerdict(bool hasError, bool hasWarning);

// Whether the client itself can create, write, read back and remove a file in its log folder;
// the failure text when it cannot.
std::optional<std::string> logFolderFailure(const std::filesystem::path& folder);
// The lines the test dialog adds for that check.
std::vector<std::string> logFolderTestLines(const std::filesystem::path& folder);

// The Incoming or Outgoing folder a user picked, checked before it is taken.
struct FolderChoice {
    enum Verdict { Accept, Refuse, Ask };
    Verdict verdict = Accept;
    std::string message; // why it is refused, or the question to ask
};
struct FolderSet {
    std::filesystem::path incoming;
    std::filesystem::path outgoing;
    std::filesystem::path backup;
};
// Whether Incoming and Outgoing are checked against each other too, or (when only the Backup
// folder changed) against Backup alone.
enum class FolderPair { Checked, Unchanged };
// `which` is "Incoming" or "Outgoing"; `saved` is that folder as the service has it now.
FolderChoice checkFolder(const std::string& which, const FolderSet& folders, const std::filesystem::path& saved,
                         FolderPair pair);

// The retention choices of the configuration dialog and their expiry in seconds.
struct RetentionChoice {
    const char* label;
    std::uint32_t secs;
};
const std::vector<RetentionChoice>& retentionChoices();

// The configuration dialog's pages, in their order.
enum class Page { Service, Diagnostic, Notifications, Proxy, System };

// The configuration dialog's controls that show settings.
enum class Control {
    RemoteAdmin,
    Trace,
    Retention,
    BackupDir,
    SmtpHost,
    SmtpSsl,
    Recipient,
    Sender,
    SmtpAuth,
    SmtpCreds,
    SmtpUser,
    SmtpPassword,
    ProxyKind,
    ProxyUri,
    ProxyAuth,
    ProxyUser,
    ProxyAuthType,
    ProxyPassword,
    IncomingDir,
    IgnoredExts,
    AcceptedExts,
    OutgoingDir,
    MinFilesToZip,
    UseDirName,
    SrvUrl,
    SrvUrl2,
    BandwidthLimit,
};

// What a control holds: a check box whether it is ticked, a text field its text, a choice the
// index of its selected entry (-1 for none), the retention choice its expiry in seconds.
enum class ControlKind { Check, Text, Choice, Retention };
using ControlValue = std::variant<bool, std::string, std::int64_t>;

// The entries of the proxy choices, in their order.
enum ProxyKind { NO_PROXY, SYSTEM_PROXY, PROXY_URL };
enum ProxyAuth { NO_PROXY_AUTH, DEFAULT_CREDS, SPECIFIED_CREDS };

// A control of the configuration dialog: its page, the keys of the configuration file it shows,
// its entries when it is a choice, and how its value is made from settings and put back into them.
struct ShownControl {
    Control control;
    Page page;
    ControlKind kind;
    std::vector<const char*> keys;
    std::vector<std::string> choices;
    ControlValue (*show)(const Settings& s);
    // Puts the value into the fields; a value that cannot be taken leaves them as they are.
    void (*take)(const ControlValue& value, Settings::Fields& f);
};
// Every control that shows settings, page by page and on each page in the order shown.
const std::vector<ShownControl>& shownControls();
const ShownControl& shownControl(Control control);

// The values the configuration dialog shows and edits, one for each of shownControls().
class ShownSettings {
public:
    static ShownSettings from(const Settings& s);
    const ControlValue& operator[](Control control) const { return m_values.at(control); }
    ControlValue& operator[](Control control) { return m_values[control]; }

private:
    std::map<Control, ControlValue> m_values;
};
// The text an extension field shows for an empty accepted list, and reads back as empty.
inline constexpr const char* UNKNOWN_EXTS = "<unknown>";
// What an empty list shows: nothing, or that the list is not known (UNKNOWN_EXTS).
enum class EmptyExts { Blank, Unknown };
std::string extsText(const Settings::CfgFileExts& exts, EmptyExts whenEmpty);

// The configuration to send: the one received, with only the shown values replaced, so that what
// the dialog does not show (ports, upload threads, time-outs, account) is kept as it was.
Settings editedSettings(const Settings& received, const ShownSettings& shown);

// The main window's status: one line (the service's state, why it is paused, and the first
// upload in trouble) and the details behind it (every current upload with its progress, next
// attempt and last error), as of `now` (seconds since 1970).
struct ServiceStatusText {
    std::string line;
    std::string details;
    std::size_t troubled = 0; // uploads with an error
};
ServiceStatusText serviceStatusText(bool running, const Ipc::PauseReason& why, const json::Array& uploads,
                                    std::int64_t now);

} // namespace ui
