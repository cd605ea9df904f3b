/*
 * Builds a queue of test steps from the settings at construction, then runs them one per
 * runNextStep call. Each step adds result lines, marked pass, error, warning or description, to
 * the command and keeps a copy. Headings are queued as steps of their own, so each prints just
 * before the test it introduces. Steps share state: folder preparation sets m_folderOk, which the
 * later folder and sharing tests read. The first site that answers is kept for the account test,
 * and one failed site turns a later site's failure from a warning into an error. The email test
 * mails the lines gathered before it.
 */
#include "service/config_check/TestsRunner.h"

#include "common/settings/SettingsCheck.h"
#include "foundation/inet/EmailNotify.h"
#include "foundation/inet/EmailRequest.h"
#include "foundation/inet/RequestI.h"
#include "foundation/inet/UploadServer.h"
#include "foundation/log/Log.h"
#include "foundation/platform/LinkProtection.h"
#include "foundation/platform/Text.h"
#include "service/config_check/ClientCalls.h"
#include "service/config_check/FolderProbe.h"
#include "service/upload/SessionToken.h"

#include <chrono>

namespace fs = std::filesystem;
using Ipc::TestCfg;

namespace {

const std::string PASS = TestCfg::TST_LINE_START_PASS;
const std::string ERR = TestCfg::TST_LINE_START_ERR;
const std::string WARN = TestCfg::TST_LINE_START_WARN;
const std::string DESCR = TestCfg::TST_LINE_START_DESCR;

// Delete leaves the switch and falls to the final return, which also covers any value outside the
// enum.
const char* probeFailureText(FolderProbeFailure::Step step)
{
    switch (step) {
    case FolderProbeFailure::Create:
        return "Write access not granted. Can not create file.";
    case FolderProbeFailure::Write:
        return "Write access not granted. Can not write file.";
    case FolderProbeFailure::Open:
        return "Read access not granted. Can not open file.";
    case FolderProbeFailure::Read:
        return "Read access not granted. Can not read from file.";
    case FolderProbeFailure::Delete:
        break;
    }
    return "Delete access not granted. Can not remove file.";
}

} // namespace

// The server callback makes every request it starts abort once m_stopping reports true.
TestsRunner::TestsRunner(TestCfg& cmd, std::unique_ptr<Settings> settings, FolderPreparation prepareFolders,
                         StopCheck stopping)
    : m_settings(std::move(settings)), m_reach(cmd.reach()), m_prepareFolders(std::move(prepareFolders)),
      m_stopping(std::move(stopping)), m_server([this](Inet::RequestI& request) { request.abortWhen(m_stopping); })
{
    // With invalid settings a single line is added at once and no step is queued, so runNextStep
    // returns false straight away.
    if (!m_settings->valid()) {
        Log::line(LogPriority::Error) << "Invalid UI cfg requested for testing. Declined";
        addLine(cmd, "Invalid configuration! No tests executed");
        return;
    }
    // A value the service would refuse (the example's placeholder key among them) is named as a
    // saved file's would be: the tests below would only meet its consequences.
    std::vector<std::string> valueProblems;
    // Problems of kind Missing are left out of this step; missing account keys get a step of their
    // own below.
    for (const SettingsCheck::Problem& problem : SettingsCheck::checkKeys(m_settings->serialize()))
        if (problem.kind != SettingsCheck::Problem::Kind::Missing)
            valueProblems.push_back(problem.message);
    if (!valueProblems.empty()) {
        heading("  Checking the configuration's values ...");
        m_steps.emplace_back(
            [this, problems = std::move(valueProblems)](TestCfg& c) { reportValueProblems(c, problems); });
    }
    if (std::vector<std::string> missing = m_settings->missingCredentialKeys(); !missing.empty()) {
        heading("  Checking the account keys ...");
        m_steps.emplace_back([this, missing = std::move(missing)](TestCfg& c) { reportMissingKeys(c, missing); });
    }
    heading("  Making sure folders exist ...");
    m_steps.emplace_back([this](TestCfg& c) { testFolderPreparation(c); });
    folderSteps("Backup", m_settings->backupDir());
    folderSteps("Incoming", m_settings->incomingDir());
    m_steps.emplace_back([this](TestCfg& c) { testIncomingSharing(c); });
    folderSteps("Outgoing", m_settings->outgoingDir());
    // Both sites are queued, primary first, and the alternative is tested even when the primary
    // passes.
    for (const auto& site : {std::pair{"primary", Site::Primary}, std::pair{"alternative", Site::Secondary}}) {
        heading(std::string("  Testing access to ") + site.first + " internet service ...");
        m_steps.emplace_back([this, site](TestCfg& c) { testSite(c, site.first, site.second); });
    }
    if (m_settings->hasCredentials()) {
        heading("  Testing the account with the internet service ...");
        m_steps.emplace_back([this](TestCfg& c) { testAccount(c); });
    }
    heading("  Testing email notification ...");
    m_steps.emplace_back([this](TestCfg& c) { testEmail(c); });
    bool found = false;
    m_logFolder = Log::logLocation(&found);
    // Place::First puts the log folder's heading and test at the front of the queue, so they run
    // before the value checks and before folder preparation has set m_folderOk.
    if (found)
        folderSteps("Log", m_logFolder, Place::First);
}

// For example, keys a and b give the text "a", "b".
void TestsRunner::reportMissingKeys(TestCfg& cmd, const std::vector<std::string>& missing)
{
    std::string names;
    for (const std::string& key : missing)
        names += (names.empty() ? "\"" : ", \"") + key + "\"";
    addLine(cmd, ERR + "Missing account keys: " + names);
    addLine(cmd, DESCR + "The service uploads nothing without them: add them from the account's details and save "
                         "the configuration.");
}

void TestsRunner::reportValueProblems(TestCfg& cmd, const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        addLine(cmd, ERR + escapeControls(problem));
}

// The step is moved out and popped before it runs. The return value tells whether any step is
// left, and it is false when the queue was already empty.
bool TestsRunner::runNextStep(TestCfg& cmd)
{
    if (m_steps.empty())
        return false;
    const Step step = std::move(m_steps.front());
    m_steps.pop_front();
    step(cmd);
    return !m_steps.empty();
}

void TestsRunner::addLine(TestCfg& cmd, const std::string& line)
{
    m_lines.push_back(line);
    cmd.addRespLine(line);
}

void TestsRunner::heading(const std::string& text)
{
    m_steps.emplace_back([this, text](TestCfg& c) { addLine(c, text); });
}

// Queues the folder's heading and its test as two steps, kept in that order at either end of the
// queue.
void TestsRunner::folderSteps(const std::string& name, const fs::path& folder, Place place)
{
    const Step steps[] = {[this, name](TestCfg& c) { addLine(c, "  Testing " + name + " folder ..."); },
                          [this, name, folder](TestCfg& c) { testFolder(c, name, folder); }};
    if (place == Place::First)
        m_steps.insert(m_steps.begin(), std::begin(steps), std::end(steps));
    else
        m_steps.insert(m_steps.end(), std::begin(steps), std::end(steps));
}

void TestsRunner::testFolderPreparation(TestCfg& cmd)
{
    std::string error;
    // The preparation function is supplied by the caller, and makeFolders decides whether missing
    // folders may be made.
    m_folderOk = m_prepareFolders(*m_settings, m_reach.makeFolders, &error);
    if (!m_folderOk) {
        addLine(cmd, ERR + "Failed to create folders");
        addLine(cmd, DESCR + "Error: " + error);
        return;
    }
    // Success after making folders means all three exist, so they are not checked again.
    if (m_reach.makeFolders) {
        addLine(cmd, PASS + "Passed folders \"exist or create\" test.");
        return;
    }
    // Without making folders, a missing folder is only a warning, one line for each folder.
    bool allThere = true;
    for (const fs::path& folder : {m_settings->backupDir(), m_settings->incomingDir(), m_settings->outgoingDir()}) {
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            continue;
        allThere = false;
        addLine(cmd, WARN + "The folder " + logQuoted(folder) +
                         " does not exist: the service makes it when it starts; this test makes none.");
    }
    if (allThere)
        addLine(cmd, PASS + "Passed folders \"exist\" test.");
}

void TestsRunner::testFolder(TestCfg& cmd, const std::string& name, const fs::path& folder)
{
    // After a failed preparation every folder test is reported as skipped, and no probe runs.
    if (!m_folderOk) {
        addLine(cmd, ERR + "Skipped " + name + " folder test due to previous errors");
        return;
    }
    // A folder can only be missing here when folders were not to be made, and then it is skipped
    // with a warning rather than failed.
    if (std::error_code ec; !m_reach.makeFolders && !fs::is_directory(folder, ec)) {
        addLine(cmd, WARN + "Skipped " + name + " folder test: the folder does not exist.");
        return;
    }
    // The monitor ignores this extension, so the probe is never taken for an item.
    const std::optional<FolderProbeFailure> failure =
        probeFolder(folder / ("del_me.test." + Settings::RESERVED_IGNORED_EXT), "test");
    // The probe creates, writes, reads back and removes the file, and nothing returned means every
    // one of those steps succeeded.
    if (!failure) {
        addLine(cmd, PASS + "Passed " + name + " folder test.");
        return;
    }
    addLine(cmd, ERR + "Failed " + name + " folder test (" + logQuoted(folder) + "):");
    addLine(cmd, DESCR + "Error: " + probeFailureText(failure->step));
    // Details are empty when no system error went with the failure, as when the file read back
    // held other bytes.
    if (!failure->details.empty())
        addLine(cmd, DESCR + "Details: " + failure->details);
}

void TestsRunner::testIncomingSharing(TestCfg& cmd)
{
    // Only a folder others can write is at stake; the folders exist once they were prepared.
    if (!m_folderOk)
        return;
    const fs::path folder = m_settings->incomingDir();
    // Only a shared Incoming folder is tested; for any other folder this step adds no line at all.
    if (!isSharedFolder(folder))
        return;
    // An empty risk text is taken to mean the kernel protects links in the folder.
    const std::string risk = sharedFolderRisk(folder);
    if (risk.empty()) {
        addLine(cmd, PASS + "Passed shared Incoming folder test: the kernel protects links in it.");
        return;
    }
    addLine(cmd, ERR + "Failed shared Incoming folder test: the service will not take items from it.");
    addLine(cmd, DESCR + "Error: " + risk);
}

void TestsRunner::testSite(TestCfg& cmd, const std::string& siteName, Site site)
{
    // The server is pinned to this site before the call.
    m_server.stickTo(site, m_settings->inetCfg());
    try {
        initInetForClientCall(m_settings->inetCfg());
        const std::string answer = m_server.testConnection();
        // Only the first site to answer is kept, so the account test uses the primary whenever it
        // answered.
        if (!m_answeringSite)
            m_answeringSite = site;
        addLine(cmd, PASS + "Passed " + siteName + " service test.");
        addProxyLine(cmd, true);
        addLine(cmd, DESCR + "Server returned \"" + answer + "\"");
    } catch (const std::exception& e) {
        // For example, if the primary fails it is a warning; if the alternative then fails too it
        // is an error. If the primary passes, the alternative's failure is still only a warning.
        addLine(cmd, (m_inetFailed ? ERR : WARN) + "Failed " + siteName + " service test.");
        m_inetFailed = true;
        addProxyLine(cmd, false);
        addLine(cmd, DESCR + "Check Internet connection to " + m_server.siteUrl());
        addLine(cmd, DESCR + "Error: " + e.what());
    }
}

void TestsRunner::testAccount(TestCfg& cmd)
{
    const std::string failed = ERR + "Failed account test.";
    // With no site that answered, the account test fails without making any call.
    if (!m_answeringSite) {
        addLine(cmd, failed);
        addLine(cmd, DESCR + "Error: no site of the internet service answered");
        return;
    }
    m_server.stickTo(*m_answeringSite, m_settings->inetCfg());
    try {
        initInetForClientCall(m_settings->inetCfg());
        // A session opened with the keys under test and closed at once, holding nothing: what
        // the server says of a wrong key or account is what every upload would meet.
        const json::Object reply = m_server.call(Inet::UploadServer::GET_SESSION, sessionParams(*m_settings));
        // A non-empty JSON-RPC error text means the server refused the keys or the account.
        if (const std::string refused = Inet::RequestI::jRPCRespError(reply); !refused.empty()) {
            addLine(cmd, failed);
            addLine(cmd, DESCR + "The server refused the account's keys: " + escapeControls(refused));
            return;
        }
        const json::Value result = reply.get("result");
        // A result that is not an object, or one with no session_id, leaves the session empty,
        // which counts as a failure.
        const std::string session = result.isObject() ? result.asObject().get("session_id").strOrEmpty() : "";
        if (session.empty()) {
            addLine(cmd, failed);
            addLine(cmd, DESCR + "Error: the server opened no session");
            return;
        }
        json::Object end;
        // The session is ended with discard set. Its reply is not checked, but an exception from
        // the call still lands in the catch below and fails the test.
        end.set("id", session).set("discard", true);
        m_server.call(Inet::UploadServer::END_SESSION, end);
        addLine(cmd, PASS + "Passed account test.");
        addLine(cmd, DESCR + "The server opened a session for account \"" + escapeControls(m_settings->account()) +
                         "\" and closed it");
    } catch (const std::exception& e) {
        addLine(cmd, failed);
        addLine(cmd, DESCR + "Error: " + escapeControls(e.what()));
    }
}

void TestsRunner::addProxyLine(TestCfg& cmd, bool passed)
{
    const Inet::InetCfg& inet = m_settings->inetCfg();
    // Without a proxy no line is added.
    if (!inet.useProxy())
        return;
    const std::string proxy = inet.useDefaultProxy() ? "default proxy" : "proxy \"" + inet.proxyUri() + "\"";
    // The verb's tense follows the outcome: "Used" after a pass and "Using" after a failure, or
    // their "Authenticat..." forms when the proxy asks for credentials.
    const char* verb = inet.authWithProxy() ? (passed ? "Authenticated against " : "Authenticating against ")
                                            : (passed ? "Used " : "Using ");
    addLine(cmd, DESCR + verb + proxy);
}

void TestsRunner::testEmail(TestCfg& cmd)
{
    const std::string passed = PASS + "Passed SMTP configuration test.";
    // A missing SMTP setup is only a warning.
    if (!m_settings->emailCfg().hasSmtpConfig()) {
        addLine(cmd, WARN + "Warning: email notification test failed.");
        addLine(cmd, DESCR + "Error: SMTP not configured");
        return;
    }
    // Without a request to send mail, only a description line is added and no pass line.
    if (!m_reach.sendMail) {
        addLine(cmd, DESCR + "No test mail sent: one goes to " + escapeControls(m_settings->emailCfg().recipient()) +
                         " only when asked for.");
        return;
    }
    try {
        Inet::EmailNotify mail(m_settings->inetCfg(), m_settings->emailCfg(),
                               {m_settings->account(), m_settings->nodeId()}, "Corvane Zuzi Configuration Test");
        // The mail uses the same time limit as the server calls, and it also stops when the
        // service is stopping.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CLIENT_CALL_LIMIT_SECS);
        mail.abortWhen([this, deadline] { return m_stopping() || std::chrono::steady_clock::now() > deadline; });
        // The body holds every line added so far and ends with the pass line. That line is added
        // to the results only after send() succeeds.
        mail.bodyStream() << "Test results so far:\r\n\r\n";
        for (const std::string& line : m_lines)
            mail.bodyStream() << line << "\r\n";
        mail.bodyStream() << passed;
        mail.send();
        addLine(cmd, passed);
        addLine(cmd, DESCR + "Check corresponding mailbox for a test email.");
    } catch (const Inet::MailRefused& e) {
        // Unlike a mail server out of reach, a refusal stays until the settings change: no alert
        // would reach anybody.
        addLine(cmd, ERR + "Failed SMTP configuration test: the mail server refused the mail.");
        addLine(cmd, DESCR + "Error: " + e.what());
    } catch (const std::exception& e) {
        addLine(cmd, WARN + "Warning: email notification test failed.");
        addLine(cmd, DESCR + "Error: " + e.what());
    }
}
