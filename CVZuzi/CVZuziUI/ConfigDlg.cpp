/*
 * Runs the service configuration dialog as an asynchronous exchange with the service. Every
 * request goes out through SvcCmdProc, and each reply comes back to a ConfigDlg handler, so most
 * actions finish in a reply handler rather than where they start. The constructor builds the
 * pages, checks that every control listed by ui::shownControls has a window, keeps the notebook
 * disabled, starts a ping timer and asks for the configuration. configArrived fills the pages and
 * asks whether the service is running, which decides the Pause, Resume and Save buttons. m_saved
 * holds the last configuration the service supplied; candidate() merges the page values into it
 * for save, export, test and changed(). Closing may first save and then resume a paused service,
 * carried on by m_closing as the replies arrive.
 */
#include "CVZuzi/CVZuziUI/ConfigDlg.h"

#include "CVZuzi/CVZuziUI/DialogKeys.h"
#include "CVZuzi/CVZuziUI/Messages.h"
#include "CVZuzi/CVZuziUI/ProxyCopy.h"
#include "CVZuzi/CVZuziUI/Resources.h"
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"
#include "CVZuzi/CVZuziUI/TestDlg.h"
#include "CVZuzi/core/ClientConfig.h"
#include "common/commands/Commands.h"
#include "common/settings/Bandwidth.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Programs.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const char* const TITLE = "Corvane Zuzi Service Configuration";
const char* const CFG_FILTER = "Corvane Zuzi configuration files (*.cfg)|*.cfg";
// The connection is pinged every 15 seconds while the dialog is open.
constexpr int CONNECTION_CHECK_MS = 15'000;

} // namespace

// Each process overload forwards one reply type to its ConfigDlg handler. After detach has cleared
// the pointer, every reply is dropped.
class ConfigDlg::SvcCmdProc : public SvcCmdProcessor {
public:
    SvcCmdProc(SvcSession& session, ConfigDlg* dlg) : SvcCmdProcessor(session), m_dlg(dlg) {}
    // Replies still in flight after detach reach a processor with no dialog and do nothing.
    void detach() { m_dlg = nullptr; }
    void sendCmd(std::shared_ptr<Ipc::CmdI> cmd) { send(session().proxy(), std::move(cmd)); }

    void process(Ipc::PingPong& ping) override
    {
        // Only a ping reporting a dead connection ends the dialog; a live answer does nothing.
        if (m_dlg && !ping.connIsAlive())
            m_dlg->connectionLost();
    }
    void process(Ipc::GetCfg& cmd) override
    {
        if (m_dlg)
            m_dlg->configArrived(cmd.pSetts(), cmd.name());
    }
    void process(Ipc::IsRunning& cmd) override
    {
        if (m_dlg)
            m_dlg->runningArrived(cmd.response());
    }
    void process(Ipc::Pause& cmd) override
    {
        if (m_dlg)
            m_dlg->pauseAnswered(cmd.response(), cmd.respMsg());
    }
    void process(Ipc::Resume& cmd) override
    {
        if (m_dlg)
            m_dlg->resumeAnswered(cmd.response(), cmd.respMsg());
    }
    void process(Ipc::SaveCfg& cmd) override
    {
        if (m_dlg)
            m_dlg->saveAnswered(cmd.savedOK(), cmd.respMsg(), cmd.pSetts());
    }
    void processFailure(Ipc::CmdI&, const std::string& text) override
    {
        if (m_dlg)
            m_dlg->failure(text);
    }

private:
    ConfigDlg* m_dlg;
};

ConfigDlg::ConfigDlg(wxWindow* parent, SvcSession& session)
    : wxDialog(parent, wxID_ANY, TITLE, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_session(session)
{
    SetIcon(appIcon());
    auto* book = m_book = new wxNotebook(this, wxID_ANY);
    buildServicePage(book);
    buildDiagnosticPage(book);
    buildNotificationsPage(book);
    buildProxyPage(book);
    buildSystemPage(book);
    // Every control in the shared table must have a window recorded by own() while the pages were
    // built. A missing one throws std::logic_error during construction, with a message such as
    // "…no window for control 7".
    for (const ui::ShownControl& row : ui::shownControls())
        if (!m_controls.contains(row.control))
            throw std::logic_error("the configuration dialog has no window for control " +
                                   std::to_string(static_cast<int>(row.control)));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(book, 1, wxEXPAND | wxALL, 8);
    SetSizerAndFit(column);
    // The notebook stays disabled until configArrived fills it, so nothing can be edited before
    // the settings exist.
    book->Disable();

    // Commands are given m_proc as their handler, so the processor can outlive the dialog; the
    // destructor detaches it for that case.
    m_proc = std::make_shared<SvcCmdProc>(session, this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { onClose(); });
    // Ctrl+PageDown and Ctrl+PageUp turn the pages wherever the focus is.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        // Only Ctrl on its own matches. Ctrl+Shift+PageDown, for example, falls through to
        // closeOnEscape.
        if (event.GetModifiers() == wxMOD_CONTROL && (key == WXK_PAGEDOWN || key == WXK_PAGEUP))
            m_book->AdvanceSelection(key == WXK_PAGEDOWN);
        else
            closeOnEscape(this, event);
    });
    m_connectionCheck.SetOwner(this);
    // Each tick sends a PingPong, whose reply comes back through process(PingPong).
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_proc->sendCmd(std::make_shared<Ipc::PingPong>(m_proc)); });
    m_connectionCheck.Start(CONNECTION_CHECK_MS);
    // This is the first request. Its reply, through process(GetCfg), drives configArrived.
    m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
    CentreOnParent();
}

ConfigDlg::~ConfigDlg()
{
    // The timer is stopped and the processor detached so that no later ping or reply reaches the
    // destroyed dialog.
    m_connectionCheck.Stop();
    m_proc->detach();
}

fs::path ConfigDlg::serviceLogFolder() { return ProductPaths::corvaneSystemConfigDir() / "log"; }

int ConfigDlg::message(const std::string& textShown, long style) { return showMessage(this, textShown, TITLE, style); }

bool ConfigDlg::serviceIsLocal() const { return m_session.proxy().isLocalSvc(); }

void ConfigDlg::refreshRunning() { m_proc->sendCmd(std::make_shared<Ipc::IsRunning>(m_proc)); }

void ConfigDlg::configArrived(std::unique_ptr<Settings> settings, const std::string& cmdName)
{
    // Null or invalid settings end the dialog with wxID_CANCEL after the error message, and
    // m_saved stays empty.
    if (!settings || !settings->valid()) {
        Log::line(LogPriority::Error) << "Ipc " << cmdName << " request with invalid configuration data";
        message("Initialization failed.\n\nContact customer service for help.", wxOK | wxICON_ERROR);
        return EndModal(wxID_CANCEL);
    }
    Log::line(LogPriority::Notice) << "Initializing configuration dialog.";
    m_saved = std::move(settings);
    fill(ui::ShownSettings::from(*m_saved));
    const bool local = serviceIsLocal();
    // Folder browse buttons are enabled only for a local service, because wxDirDialog browses this
    // machine's file system.
    for (wxWindow* browse : m_folderBrowsers)
        browse->Enable(local);
    m_book->Enable();
    m_book->SetFocus(); // keys reach the dialog only through a focused control
    // All three buttons stay off until runningArrived answers, so no pause, resume or save goes
    // out before the running state is known.
    m_resume->Disable();
    m_pause->Disable();
    m_save->Disable();
    refreshRunning();
}

void ConfigDlg::runningArrived(bool running)
{
    // Exactly one of Pause and Resume is enabled, and Save is enabled either way.
    m_pause->Enable(running);
    m_resume->Enable(!running);
    m_save->Enable();
}

void ConfigDlg::onPause()
{
    const int answer = message("Do you want to keep current pending uploads?\n\nIf you select \"No\" the service "
                               "will permanently delete all pending and uploading items",
                               wxYES_NO | wxICON_QUESTION);
    // Any answer other than Yes or No sends nothing. The Pause flag is true for No, which the
    // question ties to deleting pending and uploading items.
    if (answer != wxYES && answer != wxNO)
        return;
    m_proc->sendCmd(std::make_shared<Ipc::Pause>(m_proc, answer == wxNO));
}

void ConfigDlg::pauseAnswered(bool ok, const std::string& msg)
{
    if (ok) {
        m_resume->Enable();
        m_resume->SetFocus(); // the focused Pause button goes grey
        m_pause->Disable();
        message("Pause request successful.\n\n" + msg, wxOK | wxICON_INFORMATION);
        return;
    }
    message("Could not pause the service!\n\n" + msg, wxOK | wxICON_ERROR);
    // After a failure the button states are asked from the service again, not guessed.
    refreshRunning();
}

void ConfigDlg::onResume()
{
    if (!changed())
        return sendResume();
    // With unsaved edits, the resume is passed to save as its after-save step, so it is sent only
    // once the service confirms the save.
    if (message("Some changes are not saved!\nSettings must be saved before starting the service.\nClick \"OK\" to "
                "save changes and start the service.",
                wxOK | wxCANCEL | wxICON_WARNING) == wxOK)
        save([this] { sendResume(); });
}

void ConfigDlg::sendResume() { m_proc->sendCmd(std::make_shared<Ipc::Resume>(m_proc)); }

void ConfigDlg::resumeAnswered(bool ok, const std::string& msg)
{
    if (ok) {
        // While closing, a successful resume completes the close without a message.
        if (m_closing)
            return finishClose();
        m_pause->Enable();
        m_pause->SetFocus();
        m_resume->Disable();
        message("Service resumed.\n\n" + msg, wxOK | wxICON_INFORMATION);
        return;
    }
    // A failed resume during close asks whether to exit anyway. No clears m_closing, and the
    // dialog stays open.
    if (m_closing) {
        if (message(msg + "\n\nAre you sure you want to leave the service paused and exit?",
                    wxYES_NO | wxICON_QUESTION) == wxYES)
            return finishClose();
        m_closing = false;
        Log::line(LogPriority::Notice) << "Closing configuration dialog cancelled (service cannot resume)!";
        return;
    }
    message("Resume request failed.\n\n" + msg, wxOK | wxICON_ERROR);
    refreshRunning();
}

bool ConfigDlg::checkSiteUrls()
{
    // These checks only warn; the function returns true whatever the fields hold, so empty URLs do
    // not stop a save.
    if (text(m_srvUrl).empty())
        message("Primary site URL is empty.\r\nDefault value will be used instead!", wxOK | wxICON_WARNING);
    if (text(m_srvUrl2).empty())
        message("Secondary site URL is empty.\r\nDefault value will be used instead!", wxOK | wxICON_WARNING);
    return true;
}

bool ConfigDlg::acceptFolder(const std::string& which, const ui::FolderSet& folders, ui::FolderPair pair)
{
    // Any name other than "Incoming" is compared with the saved outgoing folder.
    const fs::path& saved = which == "Incoming" ? m_saved->incomingDir() : m_saved->outgoingDir();
    const ui::FolderChoice choice = ui::checkFolder(which, folders, saved, pair);
    // Refuse stops with a warning, Ask goes on only when the user presses OK, and any other
    // verdict accepts.
    switch (choice.verdict) {
    case ui::FolderChoice::Refuse:
        message(choice.message, wxOK | wxICON_WARNING);
        return false;
    case ui::FolderChoice::Ask:
        return message(choice.message, wxOK | wxCANCEL | wxICON_WARNING) == wxOK;
    default:
        return true;
    }
}

bool ConfigDlg::validateForSave()
{
    // A limit that is empty or holds only spaces and tabs skips parsing. For example, "  " passes,
    // while text that Bandwidth::Limit::parse rejects shows its error and blocks the save.
    if (const std::string limit = text(m_bandwidthLimit); limit.find_first_not_of(" \t") != std::string::npos) {
        const auto parsed = Bandwidth::Limit::parse(limit);
        if (const auto* error = std::get_if<Bandwidth::Error>(&parsed)) {
            message("The upload bandwidth limit \"" + limit + "\" is not understood, " + error->text(),
                    wxOK | wxICON_WARNING);
            return false;
        }
    }
    checkSiteUrls();
    const ui::FolderSet folders{text(m_incomingDir), text(m_outgoingDir), text(m_backupDir)};
    // Outgoing is checked only if Incoming was accepted.
    return acceptFolder("Incoming", folders, ui::FolderPair::Checked) &&
           acceptFolder("Outgoing", folders, ui::FolderPair::Checked);
}

bool ConfigDlg::save(std::function<void()> afterSave)
{
    // Without a configuration from the service, or with input that fails validation, nothing is
    // sent and any close in progress is dropped.
    if (!m_saved || !validateForSave()) {
        m_closing = false;
        return false;
    }
    // The callback is held until saveAnswered. A second save before the reply replaces it.
    m_pendingAfterSave = std::move(afterSave);
    m_proc->sendCmd(std::make_shared<Ipc::SaveCfg>(m_proc, candidate()));
    return true;
}

void ConfigDlg::saveAnswered(bool ok, const std::string& msg, std::unique_ptr<Settings> saved)
{
    // The callback is taken out first, so it runs at most once and is also cleared when the save
    // fails.
    std::function<void()> after = std::exchange(m_pendingAfterSave, nullptr);
    if (!ok) {
        m_closing = false;
        message("Failed to save configuration!\n\n" + msg, wxOK | wxICON_ERROR);
        return;
    }
    // This process's verbose logging follows the trace setting of the configuration just saved.
    g_LogVerbose = saved->mustTrace();
    m_saved = std::move(saved);
    // A pending step, such as the resume from onResume, replaces the success message. A close in
    // progress re-enters onClose, which now finds no changes and goes on to the paused-service
    // check.
    if (after)
        return after();
    if (m_closing)
        return onClose();
    message("Configuration saved successfully.\n\n" + msg, wxOK | wxICON_INFORMATION);
}

void ConfigDlg::onExport()
{
    wxFileDialog dlg(this, "Select where to export the configuration", "", "", CFG_FILTER,
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dlg.ShowModal() != wxID_OK || !m_saved)
        return;
    fs::path file = dlg.GetPath().utf8_string();
    // A name without an extension gets ".cfg": "backup" becomes "backup.cfg", while "backup.txt"
    // stays as it is.
    if (!file.has_extension())
        file += ".cfg";
    // Export writes candidate(), the values on the pages, not the last configuration the service
    // saved.
    if (!ConfigFiles::saveCfg(candidate().serialize(), file))
        message("Failed to save configuration! Verify you have write permission or contact customer service for help.",
                wxOK | wxICON_ERROR);
}

void ConfigDlg::onImport()
{
    wxFileDialog dlg(this, "Select configuration file to import", "", "", CFG_FILTER, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK || !m_saved)
        return;
    try {
        const json::Value loaded = ConfigFiles::loadCfg(fs::path(dlg.GetPath().utf8_string()));
        // An import only fills the pages; nothing reaches the service until Save. A loading or
        // parsing exception and an invalid result both end in the same error message.
        const Settings imported(loaded.asObject());
        if (imported.valid()) {
            fill(ui::ShownSettings::from(imported));
            return;
        }
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Configuration import failed: " << e.what();
    }
    message("Failed to load configuration! Contact customer service for help.", wxOK | wxICON_ERROR);
}

void ConfigDlg::onTest()
{
    if (!m_saved || !validateForSave())
        return;
    // The test uses the edited, unsaved settings, after the same checks as a save.
    TestDlg dlg(this, m_session, candidate());
    dlg.ShowModal();
}

void ConfigDlg::onBrowseFolder(wxTextCtrl* field, const char* which, const char* title)
{
    wxDirDialog dlg(this, title, field->GetValue());
    if (dlg.ShowModal() != wxID_OK || !m_saved)
        return;
    const std::string chosen = dlg.GetPath().utf8_string();
    ui::FolderSet folders{text(m_incomingDir), text(m_outgoingDir), text(m_backupDir)};
    const std::string name = which;
    // A new backup folder is checked against both transfer folders with their pairing unchanged. A
    // new Incoming or Outgoing folder is checked together with its pair. The field changes only
    // when the folder is accepted.
    if (name == "Backup") {
        folders.backup = chosen;
        if (!acceptFolder("Incoming", folders, ui::FolderPair::Unchanged) ||
            !acceptFolder("Outgoing", folders, ui::FolderPair::Unchanged))
            return;
    } else {
        (name == "Incoming" ? folders.incoming : folders.outgoing) = chosen;
        if (!acceptFolder(name, folders, ui::FolderPair::Checked))
            return;
    }
    setText(field, chosen);
}

void ConfigDlg::onViewLog() { Programs::shellOpenExec(serviceLogFolder(), "", false); }

void ConfigDlg::onProxyChoice()
{
    // Nothing happens unless the system-proxy entry is chosen.
    if (m_proxyKind->GetSelection() != ui::SYSTEM_PROXY)
        return;
    // For a remote service the copy cannot run here, so the user is told the configured host and
    // the name of the helper script instead.
    if (!serviceIsLocal()) {
        message("You can copy user proxy settings to the system account on the Corvane Zuzi service host computer. "
                "Run Corvane Zuzi on \"" +
                    ClientConfig::inst().svcHost() +
                    "\" and change this setting or execute with elevated privileges (as administrator) the script "
                    "\"" +
                    std::string(ProxyCopy::HELPER_NAME) + "\" found in the installation folder.",
                wxOK | wxICON_INFORMATION);
        return;
    }
    if (message("Corvane Zuzi service normally runs with system account credentials and does not use normal user "
                "proxy settings.\nDo you want to copy current user proxy settings to local system account?",
                wxYES_NO | wxICON_QUESTION) != wxYES)
        return;
    if (!ProxyCopy::runElevated())
        message("Failed to execute script", wxOK | wxICON_ERROR);
}

void ConfigDlg::onClose()
{
    if (changed()) {
        switch (message("Save changes?\n\n ", wxYES_NO | wxCANCEL | wxICON_QUESTION)) {
        case wxYES:
            // Yes saves and returns. saveAnswered calls onClose again once the service confirms; a
            // failed save clears m_closing instead.
            m_closing = true;
            save(nullptr);
            return; // closing goes on once the service has answered
        case wxNO:
            // No puts the saved values back on the pages, so changed() is false from here on.
            fill(ui::ShownSettings::from(*m_saved));
            break;
        default:
            return;
        }
    }
    // Resume being enabled means the service was last reported paused. OK resumes it, and
    // resumeAnswered finishes the close.
    if (m_resume->IsEnabled()) {
        if (message("Resume the service before closing?\n\nShould not close when the service is paused. Press OK to "
                    "resume it with last saved configuration and then close.",
                    wxOK | wxCANCEL | wxICON_QUESTION) == wxOK) {
            m_closing = true;
            sendResume();
        } else {
            m_closing = false;
            Log::line(LogPriority::Notice) << "Closing configuration dialog cancelled!";
        }
        return;
    }
    finishClose();
}

void ConfigDlg::finishClose()
{
    Log::line(LogPriority::Notice) << "Closing configuration dialog.";
    // wxID_CLOSE is the return code for a normal close, set apart from the wxID_CANCEL and
    // wxID_ABORT endings.
    EndModal(wxID_CLOSE);
}

void ConfigDlg::connectionLost()
{
    // Said once: the checks stop, and what was still on its way is ignored, while the message waits.
    m_connectionCheck.Stop();
    m_proc->detach();
    message("Service connection lost!\n\n", wxOK | wxICON_ERROR);
    // The dialog ends with wxID_ABORT, set apart from the wxID_CANCEL and wxID_CLOSE endings.
    EndModal(wxID_ABORT);
}

void ConfigDlg::failure(const std::string& textShown)
{
    // The dialog stays open after a command fails.
    message("Service communication failure\n\n" + textShown, wxOK | wxICON_ERROR);
}
