// The configuration dialog's five pages: their controls built, filled from a configuration and
// read back into one.

#include "CVZuzi/CVZuziUI/ConfigDlg.h"

#include "foundation/inet/InetCfg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valnum.h>

namespace {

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

std::string ConfigDlg::text(const wxTextCtrl* field) { return field->GetValue().utf8_string(); }

void ConfigDlg::setText(wxTextCtrl* field, const std::string& value) { field->ChangeValue(wxString::FromUTF8(value)); }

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
    auto* folder = logging.row(
        "Folder", new wxTextCtrl(logging.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
        view);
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
    m_smtpPassword = auth.row(
        "Password", new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD));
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
    m_proxyPassword = auth.row(
        "Password", new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD));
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
    m_minFilesToZip = new wxTextCtrl(uploads->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(90, -1)),
                                     0, wxIntegerValidator<std::uint32_t>(&m_minFilesValue));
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
