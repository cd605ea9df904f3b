#include "service/core/Config.h"

#include "common/settings/SettingsCheck.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

Subscription Config::subscribe(RunningChangeListener onRunningChanged)
{
    std::lock_guard lock(m_listenersMutex);
    const std::uint64_t id = ++m_lastListenerId;
    m_listeners.emplace(id, std::move(onRunningChanged));
    return Subscription([this, id] {
        std::lock_guard unsubscribing(m_listenersMutex);
        m_listeners.erase(id);
    });
}

namespace {

// The configuration file as read and checked: the settings it holds, as leniently as the service
// reads them, and what the check found.
struct FileRead {
    bool found = false;
    json::Object settings;
    std::vector<std::string> findings;   // formatted, missing account keys left out
    std::optional<std::string> exposure; // others may read the account's key
    // Of a file that is no JSON object: the port the service listens on when it takes the file
    // up at a start (a reload refuses such a file and keeps the port it has).
    std::optional<std::string> portNotice;
};

// A configuration holds a few kilobytes; far more is no configuration.
constexpr std::size_t CONFIG_FILE_MAX_BYTES = 1024 * 1024;

FileRead readConfigFile()
{
    FileRead read;
    for (const fs::path& file : {ProductPaths::defCfgPath(), Settings::OLD_CFG_FILE_PATH()}) {
        std::string refusal;
        const std::optional<std::string> text = ConfigFiles::readConfigText(file, CONFIG_FILE_MAX_BYTES, refusal);
        if (!text && refusal.empty())
            continue;
        read.found = true;
        if (!text) {
            read.findings.push_back(logQuoted(file) + ": error: " + refusal);
            return read;
        }
        const SettingsCheck::Result checked = SettingsCheck::check(*text);
        read.exposure = SettingsCheck::exposureWarning(file);
        for (const SettingsCheck::Problem& problem : checked.problems)
            if (problem.kind != SettingsCheck::Problem::Kind::Missing)
                read.findings.push_back(SettingsCheck::format(logQuoted(file), problem));
        if (checked.settings) {
            read.settings = *checked.settings;
        } else if (const std::optional<std::uint16_t> port = SettingsCheck::findIpcPort(*text)) {
            // Clients set up for the file's port still reach the service and are told what is wrong.
            read.settings.set(SettingsSchema::IPC_PORT_KEY, *port);
            read.portNotice = "The configuration file " + logQuoted(file) +
                              " is no JSON object: the service listens on its \"" + SettingsSchema::IPC_PORT_KEY +
                              "\" " + std::to_string(*port) + " only";
        } else {
            read.portNotice = "The configuration file " + logQuoted(file) + " is no JSON object and names no \"" +
                              SettingsSchema::IPC_PORT_KEY + "\": the service listens on the default port " +
                              std::to_string(Settings(read.settings).ipcPort());
        }
        return read;
    }
    return read;
}

void logFindings(const std::vector<std::string>& findings)
{
    for (const std::string& finding : findings)
        Log::line(LogPriority::Error) << finding;
}

// The entries of Backup and its rejected folder (the rejected folder itself not counted);
// nothing when either cannot be listed.
std::optional<std::size_t> entriesKept(const Settings& s)
{
    std::size_t count = 0;
    for (const fs::path& folder : {s.backupDir(), s.rejectedDir()}) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec == std::errc::no_such_file_or_directory)
            continue;
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
            count += it->path() != s.rejectedDir();
        if (ec)
            return std::nullopt;
    }
    return count;
}

std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::optional<std::string> deletionBy(const Settings& before, const Settings& after)
{
    if (after.mustBackup())
        return std::nullopt;
    // Backups already off empty the folder they are kept in: only a new folder can hold any.
    if (!before.mustBackup() && before.backupDir() == after.backupDir())
        return std::nullopt;
    const std::string turnsOff = "this configuration turns backups off (\"BackupExpireSecs\" 0): the service would "
                                 "delete ";
    const std::string folder = logQuoted(after.backupDir());
    const std::optional<std::size_t> count = entriesKept(after);
    if (!count)
        return turnsOff + "every item kept in " + folder + ", which it cannot list";
    if (*count == 0)
        return std::nullopt;
    return turnsOff + "the " + std::to_string(*count) + (*count == 1 ? " item" : " items") + " kept in " + folder;
}

std::optional<Config::FileStamp> Config::stampOf(const fs::path& file)
{
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    const std::uintmax_t bytes = ec ? 0 : fs::file_size(file, ec);
    if (ec)
        return std::nullopt;
    return FileStamp{written, bytes};
}

void Config::loadSettings()
{
    std::shared_ptr<const Settings> loaded;
    {
        // The file is read under the lock a save writes it under: a save between the reading and
        // the taking would otherwise be overwritten by the older file it replaced, though
        // acknowledged and on disk.
        std::lock_guard lock(m_settingsMutex);
        const fs::path file = ProductPaths::defCfgPath();
        const bool asSaved = m_latest && m_savedFile && m_savedFile == stampOf(file);
        FileRead read = asSaved ? FileRead{.found = true,
                                           .settings = {},
                                           .findings = {},
                                           .exposure = SettingsCheck::exposureWarning(file),
                                           .portNotice = {}}
                                : readConfigFile();
        if (read.findings != m_fileFindings) // said once, not at every re-initialisation
            logFindings(read.findings);
        if (read.exposure)
            Log::line(LogPriority::Warning) << *read.exposure;
        if (read.portNotice)
            Log::line(LogPriority::Warning) << *read.portNotice;
        // What a reload said stays until the next one; before it, the reading at the start shows.
        if (!m_lastReading || m_lastReading->when == FileReading::When::Start)
            m_lastReading =
                FileReading{FileReading::When::Start,
                            read.findings.empty() ? FileReading::Outcome::Applied : FileReading::Outcome::Refused,
                            secondsNow(), ProductPaths::defCfgPath(), read.findings};
        m_fileFindings = std::move(read.findings);
        loaded = asSaved ? m_latest : std::make_shared<const Settings>(read.settings);
        m_latest = loaded;
        m_run = loaded;
        m_runVersion = ++m_latestVersion;
    }
    g_LogVerbose = loaded->mustTrace();
    Inet::ThreadInet::g_curlDbgLog = loaded->enableCurlDbgLog();
    m_running = true;
}

bool Config::reloadFile()
{
    using Outcome = FileReading::Outcome;
    std::lock_guard lock(m_settingsMutex);
    FileRead read = readConfigFile();
    const fs::path file = ProductPaths::defCfgPath();
    const std::string goesOn = ". The service goes on with the settings it has";
    if (!read.found) {
        const std::string why = logQuoted(file) + " cannot be read";
        Log::line(LogPriority::Error) << "Configuration not reloaded: " << why << goesOn;
        noteReload(Outcome::Refused, {why});
        return false;
    }
    if (!read.findings.empty()) {
        logFindings(read.findings);
        Log::line(LogPriority::Error) << "Configuration not reloaded: " << logQuoted(file) << " has the problems above"
                                      << goesOn;
        noteReload(Outcome::Refused, std::move(read.findings));
        return false;
    }
    auto loaded = std::make_shared<const Settings>(read.settings);
    if (*loaded == *m_latest && m_fileFindings.empty()) {
        Log::line(LogPriority::Notice) << "Configuration reloaded from " << logQuoted(file) << ": nothing changed";
        noteReload(Outcome::Unchanged, {});
        return false;
    }
    if (const std::optional<std::string> deleting = deletionBy(*m_latest, *loaded)) {
        Log::line(LogPriority::Error) << "Configuration not reloaded: " << *deleting << goesOn
                                      << "; 'cvzuzi config save --force " << logQuoted(file)
                                      << "' makes it the configuration all the same";
        noteReload(Outcome::Refused, {*deleting});
        return false;
    }
    Log::line(LogPriority::Notice) << "Configuration reloaded from " << logQuoted(file) << ": taking it up";
    noteReload(Outcome::Applied, {});
    m_latest = std::move(loaded);
    ++m_latestVersion;
    return true;
}

void Config::noteReload(FileReading::Outcome outcome, std::vector<std::string> findings)
{
    m_lastReading =
        FileReading{FileReading::When::Reload, outcome, secondsNow(), ProductPaths::defCfgPath(), std::move(findings)};
}

std::optional<FileReading> Config::lastReading() const
{
    std::lock_guard lock(m_settingsMutex);
    return m_lastReading;
}

std::shared_ptr<const Settings> Config::latest() const
{
    std::lock_guard lock(m_settingsMutex);
    return m_latest;
}

bool Config::runIsLatest() const
{
    std::lock_guard lock(m_settingsMutex);
    return m_runVersion == m_latestVersion;
}

bool Config::runLacksOnlyTheLatestBandwidth() const
{
    std::lock_guard lock(m_settingsMutex);
    if (!m_run || !m_latest || m_run->bandwidthLimit() == m_latest->bandwidthLimit())
        return false;
    Settings withTheLatestBandwidth = *m_run;
    withTheLatestBandwidth.setBandwidthLimit(m_latest->bandwidthLimit());
    return withTheLatestBandwidth == *m_latest;
}

Config::Change Config::change(const SettingsEdit& edit, Deletion deletion, std::string* deleting)
{
    std::lock_guard lock(m_settingsMutex);
    auto draft = std::make_shared<Settings>(*m_latest);
    if (!edit(*draft))
        return Change::Declined;
    if (const std::optional<std::string> loss = deletionBy(*m_latest, *draft)) {
        if (deleting)
            *deleting = *loss;
        if (deletion == Deletion::Refused)
            return Change::Refused;
    }
    const json::Object written = draft->serialize();
    // A file larger than a read takes would keep the service from starting again.
    if (!ConfigFiles::saveCfg(written, {}, Settings::OLD_CFG_FILE_PATH(), CONFIG_FILE_MAX_BYTES)) {
        m_savedFile.reset();
        return Change::NotSaved;
    }
    // What the check of the file would find in it, it finds in the object written.
    m_savedFile = SettingsCheck::checkKeys(written).empty() ? stampOf(ProductPaths::defCfgPath()) : std::nullopt;
    m_latest = std::move(draft);
    ++m_latestVersion;
    return Change::Saved;
}

void Config::stopRunning()
{
    m_running = false;
    std::lock_guard lock(m_listenersMutex);
    for (const auto& [id, onRunningChanged] : m_listeners)
        onRunningChanged();
}
