// The configuration dialog's five pages: their controls built, filled from a configuration and
// read back into one.

#include "CVZuzi/CVZuziUI/ConfigDlg.h"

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

#include <stdexcept>

namespace {

// A box of labelled rows on a page.
struct Box {
    // The flexible grid has three columns (label, control, then a button or spacer), 6 pixels
    // between rows and 8 between columns. The box then goes into the page's column.
    Box(wxWindow* page, wxSizer* column, const wxString& label)
        : sizer(new wxStaticBoxSizer(wxVERTICAL, page, label)), grid(new wxFlexGridSizer(3, 6, 8))
    {
        // Only the control column grows, so text fields widen with the page while labels and
        // buttons keep their natural width.
        grid->AddGrowableCol(1);
        sizer->Add(grid, 0, wxEXPAND | wxALL, 6);
        column->Add(sizer, 0, wxEXPAND | wxALL, 6);
    }
    // The static box is the parent of every window made for this box.
    wxWindow* parent() const { return sizer->GetStaticBox(); }
    // A labelled control with an optional button after it.
    template <class Control> Control* row(const wxString& label, Control* control, wxWindow* after = nullptr)
    {
        // Each row fills exactly three cells, with a spacer when there is no button; a missing
        // cell would shift every later row.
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
        // The control takes the first cell at its natural width, and two spacers complete the
        // row's three cells.
        grid->Add(control, 0, wxALIGN_CENTER_VERTICAL);
        grid->AddSpacer(0);
        grid->AddSpacer(0);
        return control;
    }
    // The note sits under the control column, between two spacers, and is grey. It wraps at 420
    // DIPs, scaled to the display, so a long line does not widen the grid.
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

// ChangeValue in setText sends no text-changed event, so filling a field is not seen as an edit;
// text returns the value as UTF-8.
std::string ConfigDlg::text(const wxTextCtrl* field) { return field->GetValue().utf8_string(); }

void ConfigDlg::setText(wxTextCtrl* field, const std::string& value) { field->ChangeValue(wxString::FromUTF8(value)); }

// Records the window for a control after checking it against the table of shown controls: the
// widget kind must fit, the control must not be placed twice, and the book must hold exactly
// row.page pages, because each page is added only after its controls are owned. For example, a
// control whose row.page is 2 must be owned while two pages are in the book, that is, while the
// third page is built. A mismatch throws logic_error.
void ConfigDlg::place(ui::Control control, wxWindow* window, bool kindFits)
{
    // The pages are added as they are built: the page being built is the next one.
    const ui::ShownControl& row = ui::shownControl(control);
    if (!kindFits || m_book->GetPageCount() != static_cast<std::size_t>(row.page) || m_controls.contains(control))
        throw std::logic_error("the configuration dialog's control " + std::to_string(static_cast<int>(control)) +
                               " does not match its place in the table of shown controls");
    m_controls[control] = window;
}

// Each overload checks that the widget type fits the table's kind, and returns the window so the
// call can sit inside a Box row or line.
wxCheckBox* ConfigDlg::own(ui::Control control, wxCheckBox* window)
{
    place(control, window, ui::shownControl(control).kind == ui::ControlKind::Check);
    return window;
}

wxTextCtrl* ConfigDlg::own(ui::Control control, wxTextCtrl* window)
{
    place(control, window, ui::shownControl(control).kind == ui::ControlKind::Text);
    return window;
}

// A Retention control is a choice too. The table's choices are appended here, but setRetention
// clears them and fills the retention list itself.
wxChoice* ConfigDlg::own(ui::Control control, wxChoice* window)
{
    const ui::ShownControl& row = ui::shownControl(control);
    place(control, window, row.kind == ui::ControlKind::Choice || row.kind == ui::ControlKind::Retention);
    for (const std::string& choice : row.choices)
        window->Append(wxString::FromUTF8(choice));
    return window;
}

// The Resume, Pause and Save buttons start disabled. Export and Import sit in a box of their own,
// and only the Remote Admin box is placed in the table as page 0.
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
    column->Add(own(ui::Control::RemoteAdmin, new wxCheckBox(page, wxID_ANY, "Remote &Admin")), 0, wxALL, 12);
    page->SetSizer(column);
    // The page is added only after all its own() calls, because place counts the pages already in
    // the book.
    book->AddPage(page, "Service");

    m_resume->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onResume(); });
    m_pause->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onPause(); });
    // Save passes a null argument to save.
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
    // The folder field is read-only and never placed in the table, so fill and shown() leave it
    // alone; it is set once, here, from serviceLogFolder.
    auto* folder = logging.row(
        "Folder", new wxTextCtrl(logging.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
        view);
    setText(folder, serviceLogFolder().string());
    logging.line(own(ui::Control::Trace, new wxCheckBox(logging.parent(), wxID_ANY, "Enable &Tracing")));
    Box backup(page, column, "Backup");
    // m_retention is also kept as a member, because setRetention and shown() use it directly.
    m_retention =
        backup.row("Keep uploaded items ", own(ui::Control::Retention, new wxChoice(backup.parent(), wxID_ANY)));
    auto* browse = new wxButton(backup.parent(), wxID_ANY, "Browse...");
    m_backupDir = backup.row("Folder", own(ui::Control::BackupDir, new wxTextCtrl(backup.parent(), wxID_ANY)), browse);
    // Every folder Browse button is collected in m_folderBrowsers: this one here, the other two on
    // the System page.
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
    server.row("Host", own(ui::Control::SmtpHost, new wxTextCtrl(server.parent(), wxID_ANY)));
    server.line(own(ui::Control::SmtpSsl, new wxCheckBox(server.parent(), wxID_ANY, "Use SSL (Secure SMTP) ")));
    server.row("Recipient email", own(ui::Control::Recipient, new wxTextCtrl(server.parent(), wxID_ANY)));
    server.row("Sender email", own(ui::Control::Sender, new wxTextCtrl(server.parent(), wxID_ANY)));
    Box auth(page, column, "SMTP Authentication");
    m_smtpAuth =
        auth.line(own(ui::Control::SmtpAuth, new wxCheckBox(auth.parent(), wxID_ANY, "Enable SMTP Authentication")));
    m_smtpCreds = auth.line(own(ui::Control::SmtpCreds, new wxChoice(auth.parent(), wxID_ANY)));
    m_smtpUser = auth.row("User", own(ui::Control::SmtpUser, new wxTextCtrl(auth.parent(), wxID_ANY)));
    m_smtpPassword = auth.row(
        "Password", own(ui::Control::SmtpPassword,
                        new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD)));
    page->SetSizer(column);
    book->AddPage(page, "Notifications");
    // Runs on every UI update of the page. The credentials choice is enabled only while
    // authentication is checked, and user and password only when that choice is at index 1. For
    // example, authentication on with index 0 leaves both fields disabled.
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
    m_proxyKind = server.line(own(ui::Control::ProxyKind, new wxChoice(server.parent(), wxID_ANY)));
    m_proxyUri = server.row("URL", own(ui::Control::ProxyUri, new wxTextCtrl(server.parent(), wxID_ANY)));
    Box auth(page, column, "Proxy Authentication");
    m_proxyAuth = auth.line(own(ui::Control::ProxyAuth, new wxChoice(auth.parent(), wxID_ANY)));
    m_proxyUser = auth.row("User", own(ui::Control::ProxyUser, new wxTextCtrl(auth.parent(), wxID_ANY)));
    m_proxyAuthType =
        auth.row("Authentication type", own(ui::Control::ProxyAuthType, new wxChoice(auth.parent(), wxID_ANY)));
    m_proxyPassword = auth.row(
        "Password", own(ui::Control::ProxyPassword,
                        new wxTextCtrl(auth.parent(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD)));
    page->SetSizer(column);
    book->AddPage(page, "Proxy");
    m_proxyKind->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { onProxyChoice(); });
    // NO_PROXY disables everything below the choice. PROXY_URL enables the URL field; any other
    // proxy kind leaves it disabled but enables authentication. User and password need
    // SPECIFIED_CREDS, and the authentication type needs any choice but NO_PROXY_AUTH.
    page->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent&) {
        const bool proxy = m_proxyKind->GetSelection() != ui::NO_PROXY;
        m_proxyUri->Enable(m_proxyKind->GetSelection() == ui::PROXY_URL);
        m_proxyAuth->Enable(proxy);
        const bool specified = proxy && m_proxyAuth->GetSelection() == ui::SPECIFIED_CREDS;
        m_proxyUser->Enable(specified);
        m_proxyPassword->Enable(specified);
        m_proxyAuthType->Enable(proxy && m_proxyAuth->GetSelection() != ui::NO_PROXY_AUTH);
    });
}

void ConfigDlg::buildSystemPage(wxNotebook* book)
{
    auto* page = new wxPanel(book);
    auto* column = new wxBoxSizer(wxVERTICAL);
    Box folders(page, column, "Files And Folders");
    auto* browseIn = new wxButton(folders.parent(), wxID_ANY, "Browse...");
    m_incomingDir = folders.row("Incoming Folder",
                                own(ui::Control::IncomingDir, new wxTextCtrl(folders.parent(), wxID_ANY)), browseIn);
    folders.row("Ignored Files And Folders Extensions",
                own(ui::Control::IgnoredExts, new wxTextCtrl(folders.parent(), wxID_ANY)));
    folders.help("Semicolon separated list of extensions (extension is the partof file name after the last dot). "
                 "Files and folders with such extensions are not uploaded.");
    folders.row("Accepted File Extensions", own(ui::Control::AcceptedExts, new wxTextCtrl(folders.parent(), wxID_ANY)));
    folders.help("List of server accepted file extensions. Uploading unsupported file type will result in error.");
    auto* browseOut = new wxButton(folders.parent(), wxID_ANY, "Browse...");
    m_outgoingDir = folders.row("Outgoing Folder",
                                own(ui::Control::OutgoingDir, new wxTextCtrl(folders.parent(), wxID_ANY)), browseOut);
    m_folderBrowsers.push_back(browseIn);
    m_folderBrowsers.push_back(browseOut);

    // This box is built by hand, not with Box, so that the number field can sit between two texts
    // in one horizontal row.
    auto* uploads = new wxStaticBoxSizer(wxVERTICAL, page, "Folder Uploads");
    auto* zipRow = new wxBoxSizer(wxHORIZONTAL);
    zipRow->Add(new wxStaticText(uploads->GetStaticBox(), wxID_ANY, "Compress uploads with"), 0,
                wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    // The validator lets only digits be typed.
    zipRow->Add(own(ui::Control::MinFilesToZip,
                    new wxTextCtrl(uploads->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(90, -1)), 0,
                                   wxIntegerValidator<std::uint32_t>())),
                0, wxRIGHT, 6);
    zipRow->Add(new wxStaticText(uploads->GetStaticBox(), wxID_ANY, "or more files"), 0, wxALIGN_CENTER_VERTICAL);
    uploads->Add(zipRow, 0, wxALL, 6);
    uploads->Add(own(ui::Control::UseDirName, new wxCheckBox(uploads->GetStaticBox(), wxID_ANY, "Use folder &title")),
                 0, wxALL, 6);
    column->Add(uploads, 0, wxEXPAND | wxALL, 6);

    Box server(page, column, "Server");
    m_srvUrl = server.row("Primary Site", own(ui::Control::SrvUrl, new wxTextCtrl(server.parent(), wxID_ANY)));
    m_srvUrl2 = server.row("Secondary Site", own(ui::Control::SrvUrl2, new wxTextCtrl(server.parent(), wxID_ANY)));
    // The text of the limit is not checked here; the help note below describes the forms it takes.
    m_bandwidthLimit = server.row("Upload Bandwidth Limit",
                                  own(ui::Control::BandwidthLimit, new wxTextCtrl(server.parent(), wxID_ANY)));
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

// Rebuilds the list from retentionChoices on every call, with m_retentionSecs holding each entry's
// seconds at the same index. A value not in the list is appended as "N seconds" and selected. For
// example, 5400 becomes the last entry, "5400 seconds", and shown() returns 5400 unless another
// entry is picked. A later call clears that extra entry again.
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
        // The selection is the index of the first entry whose seconds match.
        m_retention->SetSelection(static_cast<int>(known - m_retentionSecs.begin()));
    }
}

// Walks every row of the table. The at() lookup throws when a control was never placed, and
// std::get throws when a value holds another type than the row's kind. A retention value goes
// through setRetention, because its index is not its value.
void ConfigDlg::fill(const ui::ShownSettings& shown)
{
    for (const ui::ShownControl& row : ui::shownControls()) {
        wxWindow* window = m_controls.at(row.control);
        const ui::ControlValue& value = shown[row.control];
        switch (row.kind) {
        case ui::ControlKind::Check:
            static_cast<wxCheckBox*>(window)->SetValue(std::get<bool>(value));
            break;
        case ui::ControlKind::Text:
            setText(static_cast<wxTextCtrl*>(window), std::get<std::string>(value));
            break;
        case ui::ControlKind::Choice:
            static_cast<wxChoice*>(window)->SetSelection(static_cast<int>(std::get<std::int64_t>(value)));
            break;
        case ui::ControlKind::Retention:
            setRetention(static_cast<std::uint32_t>(std::get<std::int64_t>(value)));
            break;
        }
    }
}

// Builds a fresh set from the table, reading each control by its kind. An unselected choice gives
// -1.
ui::ShownSettings ConfigDlg::shown() const
{
    ui::ShownSettings shown;
    for (const ui::ShownControl& row : ui::shownControls()) {
        const wxWindow* window = m_controls.at(row.control);
        ui::ControlValue& value = shown[row.control];
        switch (row.kind) {
        case ui::ControlKind::Check:
            value = static_cast<const wxCheckBox*>(window)->GetValue();
            break;
        case ui::ControlKind::Text:
            value = text(static_cast<const wxTextCtrl*>(window));
            break;
        case ui::ControlKind::Choice:
            value = std::int64_t{static_cast<const wxChoice*>(window)->GetSelection()};
            break;
        case ui::ControlKind::Retention: {
            const int retention = m_retention->GetSelection();
            // The index maps to seconds; with no selection, -1 gives 0. For example, selection 2
            // gives m_retentionSecs[2].
            value = std::int64_t{retention >= 0 ? m_retentionSecs[retention] : 0};
            break;
        }
        }
    }
    return shown;
}
