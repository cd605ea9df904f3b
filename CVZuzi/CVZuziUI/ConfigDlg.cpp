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
#include "foundation/inet/InetCfg.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valnum.h>

namespace fs = std::filesystem;

namespace {

const char* const TITLE = "Corvane Zuzi Service Configuration";
const char* const CFG_FILTER = "Corvane Zuzi configuration files (*.cfg)|*.cfg";
constexpr int CONNECTION_CHECK_MS = 15'000;

enum ProxyKind { NO_PROXY, SYSTEM_PROXY, PROXY_URL };
enum ProxyAuth { NO_PROXY_AUTH, DEFAULT_CREDS, SPECIFIED_CREDS };

std::string text(const wxTextCtrl* field)
{
    return field->GetValue().utf8_string();
}

void setText(wxTextCtrl* field, const std::string& value)
{
    field->ChangeValue(wxString::FromUTF8(value));
}

// A box of labelled rows on a page.
struct Box {
    Box(wxWindow* page, wxSizer* column, const wxString& label)
        : sizer(new wxStaticBoxSizer(wxVERTICAL, page, label)), grid(new wxFlexGridSizer(3, 6, 8))
    {
        grid->AddGrowableCol(1);
        sizer->Add(grid, 0, wxEXPAND | wxALL, 6);
        column->Add(sizer, 0, wxEXPAND | wxALL, 6);
    }
    wxWindow* parent() const { return sizer->GetStaticBox(); }
    // A labelled control with an optional button after it.
    template <class Control> Control* row(const wxString& label, Control* control, wxWindow* after = nullptr)
    {
        grid->Add(new wxStaticText(parent(), wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 1, wxEXPAND);
        if (after)
            grid->Add(after, 0, wxALIGN_CENTER_VERTICAL);
        else
            grid->AddSpacer(0);
        return control;
    }
    // A control spanning the row.
    template <class Control> Control* line(Control* control)
    {
        grid->Add(control, 0, wxALIGN_CENTER_VERTICAL);
        grid->AddSpacer(0);
        grid->AddSpacer(0);
        return control;
    }
    void help(const wxString& textLine)
    {
        grid->AddSpacer(0);
        auto* note = new wxStaticText(parent(), wxID_ANY, textLine);
        note->Wrap(note->FromDIP(420));
        note->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        grid->Add(note, 0, wxBOTTOM, 4);
        grid->AddSpacer(0);
    }
    wxStaticBoxSizer* sizer;
    wxFlexGridSizer* grid;
};

} // namespace

class ConfigDlg::SvcCmdProc : public SvcCmdProcessor {
public:
    SvcCmdProc(SvcSession& session, ConfigDlg* dlg) : SvcCmdProcessor(session), m_dlg(dlg) {}
    void detach() { m_dlg = nullptr; }
    void sendCmd(std::shared_ptr<Ipc::CmdI> cmd) { send(session().proxy(), std::move(cmd)); }

    void process(Ipc::PingPong& ping) override
    {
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
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(book, 1, wxEXPAND | wxALL, 8);
    SetSizerAndFit(column);
    book->Disable();

    m_proc = std::make_shared<SvcCmdProc>(session, this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { onClose(); });
    // Ctrl+PageDown and Ctrl+PageUp turn the pages wherever the focus is.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if (event.GetModifiers() == wxMOD_CONTROL && (key == WXK_PAGEDOWN || key == WXK_PAGEUP))
            m_book->AdvanceSelection(key == WXK_PAGEDOWN);
        else
            closeOnEscape(this, event);
    });
    m_connectionCheck.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_proc->sendCmd(std::make_shared<Ipc::PingPong>(m_proc)); });
    m_connectionCheck.Start(CONNECTION_CHECK_MS);
    m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
    CentreOnParent();
}

ConfigDlg::~ConfigDlg()
{
    m_connectionCheck.Stop();
    m_proc->detach();
}

void ConfigDlg::buildServicePage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* actions = new wxStaticBoxSizer(wxHORIZONTAL, page, "Actions");
    m_resume = new wxButton(actions->GetStaticBox(), wxID_ANY, "&Resume");
    m_pause = new wxButton(actions->GetStaticBox(), wxID_ANY, "&Pause");
    m_save = new wxButton(actions->GetStaticBox(), wxID_ANY, "&Save");
    for (wxButton* b : {m_resume, m_pause, m_save}) {
        actions->Add(b, 0, wxALL, 6);
        b->Disable();
    }
    column->Add(actions, 0, wxEXPAND | wxALL, 6);
    auto* files = new wxStaticBoxSizer(wxHORIZONTAL, page, "Configuration");
    auto* exportButton = new wxButton(files->GetStaticBox(), wxID_ANY, "&Export");
    auto* importButton = new wxButton(files->GetStaticBox(), wxID_ANY, "&Import");
    files->Add(exportButton, 0, wxALL, 6);
    files->Add(importButton, 0, wxALL, 6);
    column->Add(files, 0, wxEXPAND | wxALL, 6);
    m_remoteAdmin = new wxCheckBox(page, wxID_ANY, "Remote &Admin");
    column->Add(m_remoteAdmin, 0, wxALL, 12);
    page->SetSizer(column);
    book->AddPage(page, "Service");

    m_resume->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onResume(); });
    m_pause->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onPause(); });
    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { save(nullptr); });
    exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onExport(); });
    importButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onImport(); });
}

void ConfigDlg::buildDiagnosticPage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    Box logging(page, column, "Logging");
    auto* view = new wxButton(logging.parent(), wxID_ANY, "&View...");
    auto* folder = logging.row("Folder", new wxTextCtrl(logging.parent(), wxID_ANY, "", wxDefaultPosition,
                                                        wxDefaultSize, wxTE_READONLY), view);
    setText(folder, serviceLogFolder().string());
    m_trace = logging.line(new wxCheckBox(logging.parent(), wxID_ANY, "Enable &Tracing"));
    Box backup(page, column, "Backup");
    m_retention = backup.row("Keep uploaded items ", new wxChoice(backup.parent(), wxID_ANY));
    auto* browse = new wxButton(backup.parent(), wxID_ANY, "Browse...");
    m_backupDir = backup.row("Folder", new wxTextCtrl(backup.parent(), wxID_ANY), browse);
    m_folderBrowsers.push_back(browse);
    auto* test = new wxButton(page, wxID_ANY, "Test &Configuration");
    column->Add(test, 0, wxALL, 12);
    page->SetSizer(column);
    book->AddPage(page, "Diagnostic");

    view->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onViewLog(); });
    browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        onBrowseFolder(m_backupDir, "Backup", "Select the folder where backup files are stored");
    });
    test->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onTest(); });
}

void ConfigDlg::buildNotificationsPage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    Box server(page, column, "SMTP Server");
    m_smtpHost = server.row("Host", new wxTextCtrl(server.parent(), wxID_ANY));
    m_smtpSsl = server.line(new wxCheckBox(server.parent(), wxID_ANY, "Use SSL (Secure SMTP) "));
    m_recipient = server.row("Recipient email", new wxTextCtrl(server.parent(), wxID_ANY));
    m_sender = server.row("Sender email", new wxTextCtrl(server.parent(), wxID_ANY));
    Box auth(page, column, "SMTP Authentication");
    m_smtpAuth = auth.line(new wxCheckBox(auth.parent(), wxID_ANY, "Enable SMTP Authentication"));
    m_smtpCreds = auth.line(new wxChoice(auth.parent(), wxID_ANY));
    m_smtpCreds->Append("Use Current User Credentials");
    m_smtpCreds->Append("Use Specified Credentials");
    m_smtpUser = auth.row("User", new wxTextCtrl(auth.parent(), wxID_ANY));
    m_smtpPassword = auth.row("Password", new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition,
                                                         wxDefaultSize, wxTE_PASSWORD));
    page->SetSizer(column);
    book->AddPage(page, "Notifications");
    page->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent&) {
        m_smtpCreds->Enable(m_smtpAuth->GetValue());
        const bool specified = m_smtpAuth->GetValue() && m_smtpCreds->GetSelection() == 1;
        m_smtpUser->Enable(specified);
        m_smtpPassword->Enable(specified);
    });
}

void ConfigDlg::buildProxyPage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    Box server(page, column, "HTTP Proxy Server");
    m_proxyKind = server.line(new wxChoice(server.parent(), wxID_ANY));
    for (const char* kind : {"No Proxy", "Use System Default", "Use Proxy URL"})
        m_proxyKind->Append(kind);
    m_proxyUri = server.row("URL", new wxTextCtrl(server.parent(), wxID_ANY));
    Box auth(page, column, "Proxy Authentication");
    m_proxyAuth = auth.line(new wxChoice(auth.parent(), wxID_ANY));
    for (const char* kind : {"No Proxy Authentication", "Use Default Credentials", "Use Specified Credentials"})
        m_proxyAuth->Append(kind);
    m_proxyUser = auth.row("User", new wxTextCtrl(auth.parent(), wxID_ANY));
    m_proxyAuthType = auth.row("Authentication type", new wxChoice(auth.parent(), wxID_ANY));
    for (const std::string& method : Inet::InetCfg::proxyAuthMethodsAsStrs())
        m_proxyAuthType->Append(wxString::FromUTF8(method));
    m_proxyPassword = auth.row("Password", new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition,
                                                          wxDefaultSize, wxTE_PASSWORD));
    page->SetSizer(column);
    book->AddPage(page, "Proxy");
    m_proxyKind->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { onProxyChoice(); });
    page->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent&) {
        const bool proxy = m_proxyKind->GetSelection() != NO_PROXY;
        m_proxyUri->Enable(m_proxyKind->GetSelection() == PROXY_URL);
        m_proxyAuth->Enable(proxy);
        const bool specified = proxy && m_proxyAuth->GetSelection() == SPECIFIED_CREDS;
        m_proxyUser->Enable(specified);
        m_proxyPassword->Enable(specified);
        m_proxyAuthType->Enable(proxy && m_proxyAuth->GetSelection() != NO_PROXY_AUTH);
    });
}

void ConfigDlg::buildSystemPage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    Box folders(page, column, "Files And Folders");
    auto* browseIn = new wxButton(folders.parent(), wxID_ANY, "Browse...");
    m_incomingDir = folders.row("Incoming Folder", new wxTextCtrl(folders.parent(), wxID_ANY), browseIn);
    m_ignoredExts = folders.row("Ignored Files And Folders Extensions", new wxTextCtrl(folders.parent(), wxID_ANY));
    folders.help("Semicolon separated list of extensions (extension is the partof file name after the last dot). "
                 "Files and folders with such extensions are not uploaded.");
    m_acceptedExts = folders.row("Accepted File Extensions", new wxTextCtrl(folders.parent(), wxID_ANY));
    folders.help("List of server accepted file extensions. Uploading unsupported file type will result in error.");
    auto* browseOut = new wxButton(folders.parent(), wxID_ANY, "Browse...");
    m_outgoingDir = folders.row("Outgoing Folder", new wxTextCtrl(folders.parent(), wxID_ANY), browseOut);
    m_folderBrowsers.push_back(browseIn);
    m_folderBrowsers.push_back(browseOut);

    auto* uploads = new wxStaticBoxSizer(wxVERTICAL, page, "Folder Uploads");
    auto* zipRow = new wxBoxSizer(wxHORIZONTAL);
    zipRow->Add(new wxStaticText(uploads->GetStaticBox(), wxID_ANY, "Compress uploads with"), 0,
                wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    m_minFilesToZip = new wxTextCtrl(uploads->GetStaticBox(), wxID_ANY, "", wxDefaultPosition,
                                     FromDIP(wxSize(90, -1)), 0, wxIntegerValidator<std::uint32_t>(&m_minFilesValue));
    zipRow->Add(m_minFilesToZip, 0, wxRIGHT, 6);
    zipRow->Add(new wxStaticText(uploads->GetStaticBox(), wxID_ANY, "or more files"), 0, wxALIGN_CENTER_VERTICAL);
    uploads->Add(zipRow, 0, wxALL, 6);
    m_useDirName = new wxCheckBox(uploads->GetStaticBox(), wxID_ANY, "Use folder &title");
    uploads->Add(m_useDirName, 0, wxALL, 6);
    column->Add(uploads, 0, wxEXPAND | wxALL, 6);

    Box server(page, column, "Server");
    m_srvUrl = server.row("Primary Site", new wxTextCtrl(server.parent(), wxID_ANY));
    m_srvUrl2 = server.row("Secondary Site", new wxTextCtrl(server.parent(), wxID_ANY));
    m_bandwidthLimit = server.row("Upload Bandwidth Limit", new wxTextCtrl(server.parent(), wxID_ANY));
    server.help("off, a rate as 512k (KiB/s) or 2M (MiB/s), 0 to hold uploads, or a weekly timetable of "
                "[Mon-Sun-]HH:MM,RATE slots, as Mon-Fri-08:00,256k Mon-Fri-18:00,off Sat-00:00,2M");
    page->SetSizer(column);
    book->AddPage(page, "System");

    browseIn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        onBrowseFolder(m_incomingDir, "Incoming", "Select the folder where files to upload are dropped");
    });
    browseOut->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        onBrowseFolder(m_outgoingDir, "Outgoing", "Select the folder containing uploading files");
    });
}

fs::path ConfigDlg::serviceLogFolder()
{
    return Platform::inst().corvaneSystemConfigDir() / "log";
}

void ConfigDlg::setRetention(std::uint32_t secs)
{
    m_retention->Clear();
    m_retentionSecs.clear();
    for (const ui::RetentionChoice& choice : ui::retentionChoices()) {
        m_retention->Append(choice.label);
        m_retentionSecs.push_back(choice.secs);
    }
    const auto known = std::find(m_retentionSecs.begin(), m_retentionSecs.end(), secs);
    if (known == m_retentionSecs.end()) {
        // A value the server set: shown as it is and kept unless the user picks another.
        m_retention->Append(std::to_string(secs) + " seconds");
        m_retentionSecs.push_back(secs);
        m_retention->SetSelection(static_cast<int>(m_retentionSecs.size() - 1));
    } else {
        m_retention->SetSelection(static_cast<int>(known - m_retentionSecs.begin()));
    }
}

void ConfigDlg::fill(const ui::ShownSettings& v)
{
    m_remoteAdmin->SetValue(v.allowRemote);
    m_trace->SetValue(v.trace);
    setRetention(v.backupExpireSecs);
    setText(m_backupDir, v.backupDir.string());
    setText(m_smtpHost, v.smtpHost);
    m_smtpSsl->SetValue(v.smtpOverSsl);
    setText(m_recipient, v.smtpRecipient);
    setText(m_sender, v.smtpSender);
    m_smtpAuth->SetValue(v.smtpAuth);
    m_smtpCreds->SetSelection(v.smtpDefaultCreds ? 0 : 1);
    setText(m_smtpUser, v.smtpUser);
    setText(m_smtpPassword, v.smtpPassword);
    m_proxyKind->SetSelection(!v.useProxy ? NO_PROXY : v.useDefaultProxy ? SYSTEM_PROXY : PROXY_URL);
    setText(m_proxyUri, v.proxyUri);
    m_proxyAuth->SetSelection(!v.authWithProxy ? NO_PROXY_AUTH : v.useAccountCreds ? DEFAULT_CREDS : SPECIFIED_CREDS);
    setText(m_proxyUser, v.proxyUser);
    m_proxyAuthType->SetSelection(static_cast<int>(v.proxyAuthMethod));
    setText(m_proxyPassword, v.proxyPassword);
    setText(m_incomingDir, v.incomingDir.string());
    setText(m_ignoredExts, v.ignoredExts);
    setText(m_acceptedExts, v.acceptedExts);
    setText(m_outgoingDir, v.outgoingDir.string());
    m_minFilesValue = v.minFilesToZip;
    m_minFilesToZip->GetValidator()->TransferToWindow();
    m_useDirName->SetValue(v.useDirName);
    setText(m_srvUrl, v.srvUrl);
    setText(m_srvUrl2, v.srvUrl2);
    setText(m_bandwidthLimit, v.bandwidthLimit);
}

ui::ShownSettings ConfigDlg::shown() const
{
    ui::ShownSettings v;
    v.allowRemote = m_remoteAdmin->GetValue();
    v.trace = m_trace->GetValue();
    const int retention = m_retention->GetSelection();
    v.backupExpireSecs = retention >= 0 ? m_retentionSecs[retention] : 0;
    v.backupDir = text(m_backupDir);
    v.smtpHost = text(m_smtpHost);
    v.smtpOverSsl = m_smtpSsl->GetValue();
    v.smtpRecipient = text(m_recipient);
    v.smtpSender = text(m_sender);
    v.smtpAuth = m_smtpAuth->GetValue();
    v.smtpDefaultCreds = m_smtpCreds->GetSelection() == 0;
    v.smtpUser = text(m_smtpUser);
    v.smtpPassword = text(m_smtpPassword);
    v.useProxy = m_proxyKind->GetSelection() != NO_PROXY;
    v.useDefaultProxy = m_proxyKind->GetSelection() == SYSTEM_PROXY;
    v.proxyUri = text(m_proxyUri);
    v.authWithProxy = m_proxyAuth->GetSelection() != NO_PROXY_AUTH;
    v.useAccountCreds = m_proxyAuth->GetSelection() == DEFAULT_CREDS;
    v.proxyAuthMethod = static_cast<unsigned>(std::max(0, m_proxyAuthType->GetSelection()));
    v.proxyUser = text(m_proxyUser);
    v.proxyPassword = text(m_proxyPassword);
    v.incomingDir = text(m_incomingDir);
    v.ignoredExts = text(m_ignoredExts);
    v.acceptedExts = text(m_acceptedExts);
    v.outgoingDir = text(m_outgoingDir);
    unsigned long minFiles = 0;
    v.minFilesToZip = m_minFilesToZip->GetValue().ToULong(&minFiles) && minFiles <= 0xFFFFFFFFul
                          ? static_cast<std::uint32_t>(minFiles)
                          : m_saved->minFileCountToZip();
    v.useDirName = m_useDirName->GetValue();
    v.srvUrl = text(m_srvUrl);
    v.srvUrl2 = text(m_srvUrl2);
    v.bandwidthLimit = text(m_bandwidthLimit);
    return v;
}

int ConfigDlg::message(const std::string& textShown, long style)
{
    return showMessage(this, textShown, TITLE, style);
}

bool ConfigDlg::serviceIsLocal() const
{
    return m_session.proxy().isLocalSvc();
}

void ConfigDlg::refreshRunning()
{
    m_proc->sendCmd(std::make_shared<Ipc::IsRunning>(m_proc));
}

void ConfigDlg::configArrived(std::unique_ptr<Settings> settings, const std::string& cmdName)
{
    if (!settings || !settings->valid()) {
        Log::line(LogPriority::Error) << "Ipc " << cmdName << " request with invalid configuration data";
        message("Initialization failed.\n\nContact customer service for help.", wxOK | wxICON_ERROR);
        return EndModal(wxID_CANCEL);
    }
    Log::line(LogPriority::Notice) << "Initializing configuration dialog.";
    m_saved = std::move(settings);
    fill(ui::ShownSettings::from(*m_saved));
    const bool local = serviceIsLocal();
    for (wxWindow* browse : m_folderBrowsers)
        browse->Enable(local);
    m_book->Enable();
    m_book->SetFocus(); // keys reach the dialog only through a focused control
    m_resume->Disable();
    m_pause->Disable();
    m_save->Disable();
    refreshRunning();
}

void ConfigDlg::runningArrived(bool running)
{
    m_pause->Enable(running);
    m_resume->Enable(!running);
    m_save->Enable();
}

void ConfigDlg::onPause()
{
    const int answer = message("Do you want to keep current pending uploads?\n\nIf you select \"No\" the service "
                               "will permanently delete all pending and uploading items",
                               wxYES_NO | wxICON_QUESTION);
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
    refreshRunning();
}

void ConfigDlg::onResume()
{
    if (!changed())
        return sendResume();
    if (message("Some changes are not saved!\nSettings must be saved before starting the service.\nClick \"OK\" to "
                "save changes and start the service.",
                wxOK | wxCANCEL | wxICON_WARNING) == wxOK)
        save([this] { sendResume(); });
}

void ConfigDlg::sendResume()
{
    m_proc->sendCmd(std::make_shared<Ipc::Resume>(m_proc));
}

void ConfigDlg::resumeAnswered(bool ok, const std::string& msg)
{
    if (ok) {
        if (m_closing)
            return finishClose();
        m_pause->Enable();
        m_pause->SetFocus();
        m_resume->Disable();
        message("Service resumed.\n\n" + msg, wxOK | wxICON_INFORMATION);
        return;
    }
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
    if (text(m_srvUrl).empty())
        message("Primary site URL is empty.\r\nDefault value will be used instead!", wxOK | wxICON_WARNING);
    if (text(m_srvUrl2).empty())
        message("Secondary site URL is empty.\r\nDefault value will be used instead!", wxOK | wxICON_WARNING);
    return true;
}

bool ConfigDlg::acceptFolder(const std::string& which, const ui::FolderSet& folders, ui::FolderPair pair)
{
    const fs::path& saved = which == "Incoming" ? m_saved->incomingDir() : m_saved->outgoingDir();
    const ui::FolderChoice choice = ui::checkFolder(which, folders, saved, pair);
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
    if (const std::string limit = text(m_bandwidthLimit); limit.find_first_not_of(" \t") != std::string::npos) {
        const auto parsed = Bandwidth::Limit::parse(limit);
        if (const auto* error = std::get_if<Bandwidth::Error>(&parsed)) {
            message("The upload bandwidth limit \"" + limit + "\" is not understood, " + error->text(), wxOK | wxICON_WARNING);
            return false;
        }
    }
    checkSiteUrls();
    const ui::FolderSet folders{text(m_incomingDir), text(m_outgoingDir), text(m_backupDir)};
    return acceptFolder("Incoming", folders, ui::FolderPair::Checked) && acceptFolder("Outgoing", folders, ui::FolderPair::Checked);
}

bool ConfigDlg::save(std::function<void()> afterSave)
{
    if (!m_saved || !validateForSave()) {
        m_closing = false;
        return false;
    }
    m_pendingAfterSave = std::move(afterSave);
    m_proc->sendCmd(std::make_shared<Ipc::SaveCfg>(m_proc, candidate()));
    return true;
}

void ConfigDlg::saveAnswered(bool ok, const std::string& msg, std::unique_ptr<Settings> saved)
{
    std::function<void()> after = std::exchange(m_pendingAfterSave, nullptr);
    if (!ok) {
        m_closing = false;
        message("Failed to save configuration!\n\n" + msg, wxOK | wxICON_ERROR);
        return;
    }
    g_LogVerbose = saved->mustTrace();
    m_saved = std::move(saved);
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
    if (!file.has_extension())
        file += ".cfg";
    if (!Platform::inst().saveCfg(candidate().serialize(), file))
        message("Failed to save configuration! Verify you have write permission or contact customer service for help.",
                wxOK | wxICON_ERROR);
}

void ConfigDlg::onImport()
{
    wxFileDialog dlg(this, "Select configuration file to import", "", "", CFG_FILTER, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK || !m_saved)
        return;
    try {
        const json::Value loaded = Platform::inst().loadCfg(fs::path(dlg.GetPath().utf8_string()));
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

void ConfigDlg::onViewLog()
{
    Platform::inst().shellOpenExec(serviceLogFolder(), "", false);
}

void ConfigDlg::onProxyChoice()
{
    if (m_proxyKind->GetSelection() != SYSTEM_PROXY)
        return;
    if (!serviceIsLocal()) {
        message("You can copy user proxy settings to the system account on the Corvane Zuzi service host computer. "
                "Run Corvane Zuzi on \"" +
                    ClientConfig::inst().svcHost() +
                    "\" and change this setting or execute with elevated privileges (as administrator) the script "
                    "\"" + std::string(ProxyCopy::HELPER_NAME) + "\" found in the installation folder.",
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
            m_closing = true;
            save(nullptr);
            return; // closing goes on once the service has answered
        case wxNO:
            fill(ui::ShownSettings::from(*m_saved));
            break;
        default:
            return;
        }
    }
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
    EndModal(wxID_CLOSE);
}

void ConfigDlg::connectionLost()
{
    // Said once: the checks stop, and what was still on its way is ignored, while the message waits.
    m_connectionCheck.Stop();
    m_proc->detach();
    message("Service connection lost!\n\n", wxOK | wxICON_ERROR);
    EndModal(wxID_ABORT);
}

void ConfigDlg::failure(const std::string& textShown)
{
    message("Service communication failure\n\n" + textShown, wxOK | wxICON_ERROR);
}
