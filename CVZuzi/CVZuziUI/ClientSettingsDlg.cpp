/*
 * Edits the client-side settings held by ClientConfig: service host and port, early tracing and
 * the five IPC timeouts. The controls are filled from ClientConfig; on close the edited text is
 * compared with the stored values, and on confirmation the values are written back and saved.
 * Numeric fields use validators bound to member buffers (m_portValue, m_timeoutValues). The
 * timeouts sit in an advanced box that stays hidden until toggled. For Purpose::Reconnect a red
 * banner and the failure reason are shown, and confirming replaces the session's service proxy
 * even if saving fails; for Edit, a failed save keeps the dialog open.
 */
#include "CVZuzi/CVZuziUI/ClientSettingsDlg.h"

#include "CVZuzi/CVZuziUI/DialogKeys.h"
#include "CVZuzi/CVZuziUI/Messages.h"
#include "CVZuzi/CVZuziUI/Resources.h"
#include "CVZuzi/CVZuziUI/SvcSession.h"
#include "CVZuzi/core/ClientConfig.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/valnum.h>

namespace {

const char* const TITLE = "Corvane Zuzi Client Settings";
// There is one label per timeout id, in index order. This order must match the positional
// constructor arguments built in timeouts().
const char* const TIMEOUT_LABELS[Ipc::Timeouts::COUNT] = {
    "Connect:", "Ping:", "Default:", "Web Request:", "File Part:"};

} // namespace

ClientSettingsDlg::ClientSettingsDlg(wxWindow* parent, SvcSession& session, Purpose purpose, const std::string& why)
    : wxDialog(parent, wxID_ANY, TITLE), m_session(session), m_purpose(purpose)
{
    SetIcon(appIcon());
    const Values values = configured();
    m_column = new wxBoxSizer(wxVERTICAL);
    if (purpose == Purpose::Reconnect) {
        auto* banner = new wxStaticText(this, wxID_ANY, "Client cannot connect to service! ");
        banner->SetForegroundColour(*wxRED);
        banner->SetFont(banner->GetFont().Bold());
        m_column->Add(banner, 0, wxLEFT | wxRIGHT | wxTOP, 10);
        auto* reason = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(why));
        reason->Wrap(FromDIP(380));
        m_column->Add(reason, 0, wxALL, 10);
        Log::line(LogPriority::Notice) << "Client settings opened to connect again: " << escapeControls(why);
    }
    // The grid has two columns, label and field. Column 1 grows, so the fields stretch with the
    // dialog.
    auto* grid = new wxFlexGridSizer(2, 6, 8);
    grid->AddGrowableCol(1);
    m_host = new wxTextCtrl(this, ID_HOST, wxString::FromUTF8(values.host));
    // A stored port that does not parse, or that exceeds 65535, leaves m_portValue at 0. For
    // example, "70000" fails the range check, so the field starts as 0.
    unsigned long port = 0;
    if (wxString(values.port).ToULong(&port) && port <= 0xFFFF)
        m_portValue = static_cast<unsigned short>(port);
    // The port field is created empty; TransferDataToWindow at the end of the constructor fills it
    // from m_portValue through the validator.
    m_port = new wxTextCtrl(this, ID_PORT, "", wxDefaultPosition, wxDefaultSize, 0,
                            wxIntegerValidator<unsigned short>(&m_portValue));
    grid->Add(new wxStaticText(this, wxID_ANY, "Service Host:"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_host, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Service Port:"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_port, 1, wxEXPAND);
    m_column->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    m_trace = new wxCheckBox(this, wxID_ANY, "Trace &Before Connect");
    m_trace->SetValue(values.preInitTrace);
    m_column->Add(m_trace, 0, wxALL, 10);

    m_advanced = new wxStaticBoxSizer(wxVERTICAL, this, "Service connection timeouts (secs)");
    auto* times = new wxFlexGridSizer(2, 6, 8);
    for (int i = 0; i < Ipc::Timeouts::COUNT; ++i) {
        m_timeoutValues[i] = values.timeouts[i];
        // Each validator keeps a pointer into m_timeoutValues. Values outside MIN_SECS..MAX_SECS
        // make Validate fail, which blocks the OK button.
        wxIntegerValidator<std::uint32_t> valid(&m_timeoutValues[i]);
        valid.SetRange(Ipc::Timeouts::MIN_SECS, Ipc::Timeouts::MAX_SECS);
        m_timeouts[i] =
            new wxTextCtrl(m_advanced->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, valid);
        times->Add(new wxStaticText(m_advanced->GetStaticBox(), wxID_ANY, TIMEOUT_LABELS[i]), 0,
                   wxALIGN_CENTER_VERTICAL);
        times->Add(m_timeouts[i]);
    }
    m_advanced->Add(times, 0, wxALL, 6);
    auto* reset = new wxButton(m_advanced->GetStaticBox(), wxID_ANY, "&Reset All");
    // ChangeValue writes the default values as text only; the m_timeoutValues buffers change only
    // when TransferDataFromWindow runs on OK.
    reset->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        for (int i = 0; i < Ipc::Timeouts::COUNT; ++i)
            m_timeouts[i]->ChangeValue(std::to_string(Ipc::Timeouts::DEF_VALS[i]));
    });
    m_advanced->Add(reset, 0, wxALL, 6);
    m_column->Add(m_advanced, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    // The box is hidden after it is added, so the Fit below sizes the dialog without it.
    m_column->Hide(m_advanced);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* advanced = new wxToggleButton(this, wxID_ANY, "&Advanced");
    advanced->Bind(wxEVT_TOGGLEBUTTON, [this, advanced](wxCommandEvent&) {
        advanced->SetLabel(advanced->GetValue() ? "&Hide Advanced" : "&Advanced");
        toggleAdvanced();
    });
    buttons->Add(advanced, 0, wxRIGHT, 20);
    buttons->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, purpose == Purpose::Reconnect ? "&Try Again" : "&Save");
    ok->SetDefault();
    buttons->Add(ok);
    m_column->Add(buttons, 0, wxEXPAND | wxALL, 10);
    m_column->SetMinSize(FromDIP(wxSize(400, -1))); // room for the whole title
    SetSizerAndFit(m_column);
    // The fitted size becomes the minimum. toggleAdvanced clears this minimum before refitting, so
    // the dialog can also shrink again.
    SetMinSize(GetSize());
    TransferDataToWindow();
    m_host->ChangeValue(wxString::FromUTF8(values.host));

    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            // Validate rejects out-of-range fields, and confirm runs only after the buffers are
            // filled. confirm itself reads the text controls through shown().
            if (Validate() && TransferDataFromWindow())
                confirm();
        },
        wxID_OK);
    Bind(wxEVT_CLOSE_WINDOW, &ClientSettingsDlg::onClose, this);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) { closeOnEscape(this, event); });
    CentreOnParent();
}

void ClientSettingsDlg::toggleAdvanced()
{
    // This flips the box's visibility. Resetting the minimum size before Fit is needed because the
    // minimum was fixed at the larger size; without it, the dialog could not shrink when the box
    // is hidden.
    m_column->Show(m_advanced, !m_column->IsShown(m_advanced));
    m_column->Layout();
    SetMinSize(wxDefaultSize);
    Fit();
}

ClientSettingsDlg::Values ClientSettingsDlg::configured()
{
    const ClientConfig& cfg = ClientConfig::inst();
    // The timeouts array starts zeroed and is filled id by id, casting the index to TimeoutId.
    Values v{cfg.svcHost(), cfg.svcPort(), cfg.preInitTrace(), {}};
    for (int i = 0; i < Ipc::Timeouts::COUNT; ++i)
        v.timeouts[i] = cfg.timeouts()[static_cast<Ipc::Timeouts::TimeoutId>(i)];
    return v;
}

ClientSettingsDlg::Values ClientSettingsDlg::shown() const
{
    Values v{m_host->GetValue().utf8_string(), m_port->GetValue().utf8_string(), m_trace->GetValue(), {}};
    for (int i = 0; i < Ipc::Timeouts::COUNT; ++i) {
        unsigned long value = 0;
        // A timeout field that is not a whole number reads as 0 here.
        v.timeouts[i] = m_timeouts[i]->GetValue().ToULong(&value) ? static_cast<std::uint32_t>(value) : 0;
    }
    return v;
}

Ipc::Timeouts ClientSettingsDlg::timeouts(const Values& v) const
{
    // The five entries map positionally, in index order, to the Timeouts constructor arguments.
    return Ipc::Timeouts(v.timeouts[0], v.timeouts[1], v.timeouts[2], v.timeouts[3], v.timeouts[4]);
}

void ClientSettingsDlg::confirm()
{
    const Values v = shown();
    ClientConfig& cfg = ClientConfig::inst();
    cfg.setSvcHost(v.host);
    cfg.setSvcPort(v.port);
    cfg.setPreInitTrace(v.preInitTrace);
    cfg.setTimeouts(timeouts(v));
    // The values are already set on ClientConfig in memory before save is attempted, so they stay
    // in effect for this process whatever save returns.
    const bool saved = cfg.save();
    if (m_purpose == Purpose::Reconnect) {
        if (!saved)
            showMessage(this, "Failed to save the new values!\n\nPlease contact customer service for help.", TITLE,
                        wxOK | wxICON_ERROR);
        // In Reconnect mode the new proxy is built from the values just set, even after a failed
        // save. The dialog then ends with wxID_OK either way.
        m_session.replaceProxy(std::make_unique<Ipc::SvcProxy>(cfg.svcHost(), cfg.svcPort(), cfg.timeouts()));
        EndModal(wxID_OK);
        return;
    }
    // In Edit mode a failed save keeps the dialog open for another try.
    if (!saved) {
        showMessage(this, "Cannot save changes!\n\nPlease contact customer service for help.", TITLE,
                    wxOK | wxICON_ERROR);
        return;
    }
    showMessage(this, "Client settings saved. Please restart the UI to use the new configuration.", TITLE,
                wxOK | wxICON_INFORMATION);
    EndModal(wxID_OK);
}

void ClientSettingsDlg::onClose(wxCloseEvent& event)
{
    Values edited = shown();
    Values current = configured();
    // The text in the controls is compared with ClientConfig; if nothing differs, the dialog
    // closes with wxID_CANCEL without asking.
    if (edited == current)
        return EndModal(wxID_CANCEL);
    // Yes confirms only if validation passes; otherwise the dialog stays open. Cancel vetoes the
    // close when the event allows it.
    switch (showMessage(this, "Apply changes?\n\n ", TITLE, wxYES_NO | wxCANCEL | wxICON_QUESTION)) {
    case wxYES:
        if (Validate() && TransferDataFromWindow())
            confirm();
        break;
    case wxNO:
        EndModal(wxID_CANCEL);
        break;
    default:
        if (event.CanVeto())
            event.Veto();
        break;
    }
}
