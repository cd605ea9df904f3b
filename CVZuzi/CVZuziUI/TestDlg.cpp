/*
 * Runs the service's configuration test from a modal dialog and shows the reply lines as they
 * arrive. The dialog starts the test on opening through its SvcCmdProc, which sends a TestCfg
 * command over a connection of its own and hands each line back to lineArrived. The end of the
 * test, or the Stop button, releases that connection. The processor may outlive the dialog while a
 * command is under way, so the dialog detaches from it on destruction, and replies after a stop or
 * detach are dropped.
 */
#include "CVZuzi/CVZuziUI/TestDlg.h"

#include "CVZuzi/CVZuziUI/DialogKeys.h"
#include "CVZuzi/CVZuziUI/Messages.h"
#include "CVZuzi/CVZuziUI/Resources.h"
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"
#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "common/commands/TestCfg.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace {

const char* const TITLE = "Corvane Zuzi Configuration Test";

} // namespace

class TestDlg::SvcCmdProc : public SvcCmdProcessor {
public:
    SvcCmdProc(SvcSession& session, TestDlg* dlg) : SvcCmdProcessor(session), m_dlg(dlg) {}

    bool running() const { return m_proxy != nullptr; }

    void run(const Settings& settings)
    {
        m_stopped = false;
        // The connection comes from the session's proxy and is reused by later runs until stop()
        // lets it go; running() is true exactly while it is held.
        if (!m_proxy)
            m_proxy = session().proxy().newProxy();
        // shared_from_this needs this processor to be owned by a shared_ptr, as the dialog's
        // m_proc is; send keeps it alive until the command is handled.
        send(*m_proxy, std::make_shared<Ipc::TestCfg>(shared_from_this(), settings));
    }

    void stop()
    {
        m_stopped = true;
        // Moving the proxy out first makes running() false before the disconnect; m_stopped makes
        // any reply still arriving for this run be ignored.
        if (std::unique_ptr<Ipc::SvcProxy> proxy = std::move(m_proxy))
            proxy->disconnect(true);
    }

    // Called from the dialog's destructor: the processor can live on while its command is under
    // way and must not touch the dialog afterwards.
    void detach() { m_dlg = nullptr; }

    void process(Ipc::TestCfg& cmd) override
    {
        if (!m_dlg || m_stopped)
            return;
        std::string line;
        // A reply that yields a line shows it; one that yields none is taken as the end of the
        // test.
        if (cmd.getRespLine(line))
            m_dlg->lineArrived(line);
        else
            m_dlg->ended();
    }

    void processFailure(Ipc::CmdI&, const std::string& text) override
    {
        if (m_dlg && !m_stopped)
            m_dlg->failed(text);
    }

private:
    TestDlg* m_dlg;
    std::unique_ptr<Ipc::SvcProxy> m_proxy;
    bool m_stopped = false;
};

TestDlg::TestDlg(wxWindow* parent, SvcSession& session, const Settings& settings)
    : wxDialog(parent, wxID_ANY, TITLE, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_settings(settings)
{
    SetIcon(appIcon());
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_view = new wxTextCtrl(this, ID_VIEW, "", wxDefaultPosition, FromDIP(wxSize(640, 400)),
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxHSCROLL);
    column->Add(m_view, 1, wxEXPAND | wxALL, 8);
    m_button = new wxButton(this, ID_BUTTON, "Test &Again");
    column->Add(m_button, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    SetSizerAndFit(column);
    m_proc = std::make_shared<SvcCmdProc>(session, this);
    // The one button toggles: with no test running it starts one, otherwise it stops the current
    // run and logs how many lines were shown.
    m_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (!m_proc->running())
            return run();
        Log::line(LogPriority::Notice) << "Configuration test stopped with " << m_lines.size() << " line(s) shown";
        stop();
    });
    // Closing stops the test before ending the modal loop, so no reply reaches the dialog
    // afterwards.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        stop();
        EndModal(wxID_CANCEL);
    });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) { closeOnEscape(this, event); });
    CentreOnParent();
    // The test starts as soon as the dialog is built.
    run();
}

TestDlg::~TestDlg()
{
    // Stopping drops the processor's connection, and detaching keeps late replies away from this
    // object, which the processor may outlive.
    stop();
    m_proc->detach();
}

void TestDlg::run()
{
    m_lines.clear();
    m_view->Clear();
    m_hasError = m_hasWarning = false;
    m_button->SetLabel("&Stop");
    // The busy cursor lasts until stop() resets it, which ended() also calls.
    m_busy = std::make_unique<wxBusyCursor>();
    m_proc->run(m_settings);
}

void TestDlg::stop()
{
    m_busy.reset();
    m_proc->stop();
    m_button->SetLabel("Test &Again");
    m_button->Enable();
}

void TestDlg::lineArrived(const std::string& line)
{
    m_lines.push_back(line);
    redraw(false);
}

void TestDlg::ended()
{
    // The client's own log-folder test lines come after the service's, so they count toward the
    // verdict too.
    for (std::string& line : ui::logFolderTestLines(Log::logLocation()))
        m_lines.push_back(std::move(line));
    redraw(true);
    // stop() here also sets the processor's stopped flag, so nothing further from this run is
    // shown.
    stop();
}

void TestDlg::failed(const std::string& text)
{
    showMessage(this, "Service communication failure.\n\n" + text, TITLE, wxOK | wxICON_ERROR | wxSTAY_ON_TOP);
}

void TestDlg::redraw(bool final)
{
    // Every redraw repaints all lines from m_lines and recomputes both flags, so colours and
    // verdict always match the whole list.
    static const wxColour RED(200, 0, 0), YELLOW(184, 134, 11), GREEN(0, 128, 0);
    const wxColour plain = m_view->GetForegroundColour();
    // Freeze keeps the control from repainting while it is cleared and refilled.
    m_view->Freeze();
    m_view->Clear();
    m_hasError = m_hasWarning = false;
    wxColour colour = plain;
    for (const std::string& line : m_lines) {
        // Warning, Description, Description shows all three in the warning colour; a Plain line
        // goes back to the control's foreground colour.
        switch (ui::testLineKind(line)) {
        case ui::TestLineKind::Error:
            colour = RED;
            m_hasError = true;
            break;
        case ui::TestLineKind::Warning:
            colour = YELLOW;
            m_hasWarning = true;
            break;
        case ui::TestLineKind::Pass:
            colour = GREEN;
            break;
        case ui::TestLineKind::Description:
            break; // keeps the colour of the line before
        case ui::TestLineKind::Plain:
            colour = plain;
            break;
        }
        m_view->SetDefaultStyle(wxTextAttr(colour));
        m_view->AppendText(wxString::FromUTF8(line) + "\n");
    }
    // Only the final redraw, from ended(), appends the verdict in the plain colour and logs it.
    if (final) {
        m_view->SetDefaultStyle(wxTextAttr(plain));
        m_view->AppendText("\n" + wxString::FromUTF8(ui::testVerdict(m_hasError, m_hasWarning)) + "\n");
        Log::line(LogPriority::Notice) << "Configuration test shown: " << ui::testVerdict(m_hasError, m_hasWarning);
    }
    m_view->Thaw();
}
