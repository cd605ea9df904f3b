#pragma once

#include "common/commands/TestCfg.h"
#include "common/settings/Settings.h"
#include "foundation/inet/ServerClient.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Tests a configuration for real, one step at a time, with the configuration under test and not
// the one the service runs with: its values (the same check as a saved file's), the folders (made
// when missing, then a file written, read back and removed in each), both server sites, the
// account, and a test mail that quotes the results so far. A test whose reach keeps the host as
// it was makes no folder and sends no mail.
class TestsRunner : public Ipc::TestRunnerI {
public:
    // Makes the working folders of a configuration when missing (with `make`; without, checks those
    // that exist); the error text goes to *error.
    using FolderPreparation = std::function<bool(const Settings&, bool make, std::string* error)>;
    // True ends a server call or mail at once (the service is stopping).
    using StopCheck = std::function<bool()>;

    // Invalid settings add the one line that says so and queue no step.
    TestsRunner(Ipc::TestCfg& cmd, std::unique_ptr<Settings> settings, FolderPreparation prepareFolders,
                StopCheck stopping);

    bool runNextStep(Ipc::TestCfg& cmd) override;

private:
    using Step = std::function<void(Ipc::TestCfg&)>;
    using Site = Inet::ServerClient::Site;

    void addLine(Ipc::TestCfg& cmd, const std::string& line);
    void heading(const std::string& text);
    // Where a folder's steps go among those queued: after them, or before them all.
    enum class Place { Last, First };
    void folderSteps(const std::string& name, const std::filesystem::path& folder, Place place = Place::Last);
    void reportMissingKeys(Ipc::TestCfg& cmd, const std::vector<std::string>& missing);
    void reportValueProblems(Ipc::TestCfg& cmd, const std::vector<std::string>& problems);
    void testFolderPreparation(Ipc::TestCfg& cmd);
    void testFolder(Ipc::TestCfg& cmd, const std::string& name, const std::filesystem::path& folder);
    // A shared Incoming only while the kernel protects links (the service pauses otherwise).
    void testIncomingSharing(Ipc::TestCfg& cmd);
    void testSite(Ipc::TestCfg& cmd, const std::string& siteName, Site site);
    // Opens a session with the account's keys at the first site that answered, and closes it.
    void testAccount(Ipc::TestCfg& cmd);
    void addProxyLine(Ipc::TestCfg& cmd, bool passed);
    void testEmail(Ipc::TestCfg& cmd);

    std::unique_ptr<Settings> m_settings;
    Ipc::TestReach m_reach;
    FolderPreparation m_prepareFolders;
    StopCheck m_stopping;
    std::string m_logFolder;
    bool m_folderOk = true;
    bool m_inetFailed = false;
    Inet::ServerClient m_server;
    std::optional<Site> m_answeringSite; // the first site that passed its test
    std::deque<Step> m_steps;
    std::vector<std::string> m_lines;
};
