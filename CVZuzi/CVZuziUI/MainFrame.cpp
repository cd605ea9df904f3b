/*
 * The main window: a picture panel holding the drop target and the Browse button, a menu, and a
 * status bar that reports on the service. start pings the service through SvcReplyProc. A live
 * connection leads to a configuration request, and its arrival calls configArrived, which enables
 * the panel, records whether configuring is allowed and, for a start with windows and without
 * files, begins polling status on a timer. Each request goes through a processor derived from
 * FrameProc that calls back into the frame. The window's life follows the session: a close is
 * vetoed while requests remain, and destroyIfIdle decides when a hidden, closed or unused window
 * ends.
 */
#include "CVZuzi/CVZuziUI/MainFrame.h"

#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"
#include "CVZuzi/CVZuziUI/ClientSettingsDlg.h"
#include "CVZuzi/CVZuziUI/ConfigDlg.h"
#include "CVZuzi/CVZuziUI/DropFilesDlg.h"
#include "CVZuzi/CVZuziUI/Messages.h"
#include "CVZuzi/CVZuziUI/Resources.h"
#include "CVZuzi/CVZuziUI/SrvUploadedDlg.h"
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"
#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "CVZuzi/core/ClientConfig.h"
#include "CVZuzi/core/Unreachable.h"
#include "common/commands/Commands.h"
#include "common/commands/ServiceStatus.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/splash.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <chrono>

namespace {

const char* const TITLE = "Corvane Zuzi";
const char* const CONNECTING = "Connecting to the service ...";

// The first letter of a sentence made from a text that starts in lower case.
std::string sentence(std::string text)
{
    // Only an ASCII lower-case first letter changes; "cannot connect" becomes "Cannot connect",
    // and an empty text is returned as it is.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

const char* linkFor(int id)
{
    // Every id other than the two named ones, including ID_LIVE_HELP, leads to the live help link.
    switch (id) {
    case MainFrame::ID_HELP_TOPICS:
        return CVZ_HELP_URL;
    case MainFrame::ID_WEBSITE:
        return CVZ_WEBSITE_URL;
    default:
        return CVZ_LIVE_HELP_URL;
    }
}

} // namespace

// Paints the background picture; the drop target and the "Browse" button live on it.
class MainFrame::BackgroundPanel : public wxPanel {
public:
    explicit BackgroundPanel(wxWindow* parent) : wxPanel(parent)
    {
        // The paint style lets the buffered DC draw the whole area in this handler: white first,
        // then the picture at the top-left corner, so any area the picture does not cover stays
        // white.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
            wxAutoBufferedPaintDC dc(this);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            if (m_picture.IsOk())
                dc.DrawBitmap(m_picture, 0, 0);
        });
    }
    void setPicture(const wxBitmap& picture) { m_picture = picture; }

private:
    wxBitmap m_picture;
};

class MainFrame::FileDropTarg : public wxFileDropTarget {
public:
    explicit FileDropTarg(MainFrame& frame) : m_frame(frame) { SetDefaultAction(wxDragCopy); }
    // Each name becomes a path from its UTF-8 text. Marking the window as used keeps destroyIfIdle
    // from ending a start with files after this drop. Returning true accepts the drop as a copy.
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override
    {
        std::vector<std::filesystem::path> paths;
        for (const wxString& name : names)
            paths.emplace_back(name.utf8_string());
        m_frame.m_used = true;
        m_frame.openDropDialog(paths);
        return true;
    }

private:
    MainFrame& m_frame;
};

// A processor of the window's own requests.
class MainFrame::FrameProc : public SvcCmdProcessor {
public:
    explicit FrameProc(MainFrame& frame) : SvcCmdProcessor(frame.session()), m_frame(frame) {}

protected:
    MainFrame& mainFrame() const { return m_frame; }

private:
    MainFrame& m_frame;
};

// The start-up exchange: is the service there, and what is its configuration.
class MainFrame::SvcReplyProc : public FrameProc {
public:
    using FrameProc::FrameProc;

    // A live connection leads straight to a configuration request. Otherwise the status names the
    // reason. Without a UI, the window is hidden so that it can end. With a UI, a reconnect dialog
    // lets the user change settings, and OK pings again with this same processor.
    void process(Ipc::PingPong& ping) override
    {
        MainFrame& frame = mainFrame();
        if (ping.connIsAlive()) {
            send(session().proxy(), std::make_shared<Ipc::GetCfg>(shared_from_this()));
            return;
        }
        const ClientConfig& cfg = ClientConfig::inst();
        const std::string why =
            sentence(unreachableText(Ipc::SvcProxy::HostPort(cfg.svcHost(), cfg.svcPort()), ping.failure()));
        // The status bar is too narrow for the address: its tooltip and the dialog name it.
        frame.setStatus("Cannot reach the service: " + unreachableReason(ping.failure()), why);
        // Without a UI nothing asks the user: the hidden window ends once the session is idle.
        if (wxGetApp().noUi())
            return frame.hideWhenDone();
        ClientSettingsDlg dlg(&frame, session(), ClientSettingsDlg::Purpose::Reconnect, why);
        if (dlg.ShowModal() == wxID_OK) {
            frame.setStatus(CONNECTING);
            send(session().proxy(), std::make_shared<Ipc::PingPong>(shared_from_this()));
        } else {
            frame.hideWhenDone();
        }
    }

    void process(Ipc::GetCfg& cmd) override
    {
        std::unique_ptr<Settings> settings = cmd.pSetts();
        if (!settings || !settings->valid()) {
            Log::line(LogPriority::Error) << "Ipc " << cmd.name() << " request with invalid configuration data";
            mainFrame().setStatus("The service sent a configuration that is not valid");
            mainFrame().showError("Initialization failed.\n\nContact customer service for help.");
            return mainFrame().hideWhenDone();
        }
        // Tracing follows the service's setting. Configuring from here is allowed when the service
        // allows remote administration, or when it is local.
        g_LogVerbose = settings->mustTrace();
        mainFrame().configArrived(settings->allowRemote() || session().proxy().isLocalSvc());
    }

    void processFailure(Ipc::CmdI&, const std::string& text) override
    {
        mainFrame().showStatusFailure(text);
        mainFrame().showError("Service communication failure.\n\n" + text);
    }
};

// Asks how the service is: its state (and why it is paused), then its current uploads.
class MainFrame::StatusProc : public FrameProc {
public:
    using FrameProc::FrameProc;
    // The round ends when the processor is destroyed, which happens after both of its requests are
    // done with it. Only then does pollStatus start another round.
    ~StatusProc() override { mainFrame().m_statusAsked = false; }

    void process(Ipc::IsRunning& cmd) override
    {
        // Kept until the uploads reply arrives, which shows the state and the uploads together; if
        // that reply comes first, it shows m_running as false.
        m_running = cmd.response();
        m_why = cmd.pauseReason();
    }

    void process(Ipc::GetUploads& cmd) override
    {
        const json::Value vals = cmd.resp().get("vals");
        // A missing or non-array "vals" is shown as no uploads.
        mainFrame().showStatus(m_running, m_why, vals.isArray() ? json::Array(vals) : json::Array());
    }

    void processFailure(Ipc::CmdI&, const std::string& text) override { mainFrame().showStatusFailure(text); }

private:
    bool m_running = false;
    Ipc::PauseReason m_why;
};

// Asks for the service's configuration, then lets the user pick files of the accepted types.
class MainFrame::BrowseProc : public FrameProc {
public:
    using FrameProc::FrameProc;

    void process(Ipc::GetCfg& cmd) override
    {
        std::unique_ptr<Settings> settings = cmd.pSetts();
        if (!settings || !settings->valid()) {
            showMessage(&mainFrame(), "Invalid configuration. Contact customer service for help.", TITLE,
                        wxOK | wxICON_ERROR);
            return;
        }
        // The file filter lists the service's accepted types, with the default wildcard from wx
        // passed in as well.
        const std::string wildcard =
            ui::acceptedFilesWildcard(*settings, wxString(wxFileSelectorDefaultWildcardStr).utf8_string());
        // Several files may be picked, but each must exist; a cancel leaves nothing to send.
        wxFileDialog dlg(&mainFrame(), "Select files to upload", "", "", wxString::FromUTF8(wildcard),
                         wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
        if (dlg.ShowModal() != wxID_OK)
            return;
        wxArrayString chosen;
        dlg.GetPaths(chosen);
        std::vector<std::filesystem::path> paths;
        for (const wxString& p : chosen)
            paths.emplace_back(p.utf8_string());
        mainFrame().openDropDialog(paths);
    }

    void processFailure(Ipc::CmdI&, const std::string& text) override
    {
        mainFrame().showError("Service communication failure.\n\n" + text);
    }
};

namespace {

// The product, its version and its maker.
class AboutDlg : public wxDialog {
public:
    // Shown modeless, so OK and the close box each destroy it; MainFrame keeps one at a time.
    explicit AboutDlg(wxWindow* parent) : wxDialog(parent, wxID_ANY, "About Corvane Zuzi")
    {
        auto* column = new wxBoxSizer(wxVERTICAL);
        wxBitmap icon;
        if (loadPicture("icon.png", icon))
            column->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALIGN_CENTER | wxALL, 10);
        column->Add(new wxStaticText(this, wxID_ANY, "Corvane Zuzi " CVZ_VERSION_TEXT), 0, wxALIGN_CENTER | wxALL, 5);
        column->Add(new wxStaticText(this, wxID_ANY, "Reliable, unattended upload of documents."), 0,
                    wxALIGN_CENTER | wxLEFT | wxRIGHT, 15);
        column->Add(new wxStaticText(this, wxID_ANY, "Tarnell Technologies"), 0, wxALIGN_CENTER | wxALL, 5);
        column->Add(CreateButtonSizer(wxOK), 0, wxALIGN_CENTER | wxALL, 10);
        SetSizerAndFit(column);
        Bind(
            wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); }, wxID_OK);
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    }
};

} // namespace

// The panel stays disabled, and the status reads as connecting, until the service's configuration
// arrives.
MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, TITLE, wxDefaultPosition, wxDefaultSize,
              // A start with files shows the window minimised, from its first mapping on.
              wxDEFAULT_FRAME_STYLE | (wxGetApp().hasFiles() ? wxMINIMIZE : 0))
{
    SetIcon(appIcon());
    buildMenu();
    m_panel = new BackgroundPanel(this);
    m_panel->Disable();
    // Its tooltip is set with the details: the status bar must not show its own text as one.
    CreateStatusBar(1, wxSTB_DEFAULT_STYLE & ~wxSTB_SHOW_TIPS);
    SetStatusText(CONNECTING);
    layOut();
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);
    // The frame owns its only timer, so the Bind without an id below receives its ticks.
    m_statusTimer.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { pollStatus(); });
}

MainFrame::~MainFrame() = default;

void MainFrame::buildMenu()
{
    auto* file = new wxMenu;
    file->Append(ID_BROWSE, "Br&owse for Files to Upload ...");
    file->Append(ID_RECENT_UPLOADS, "&Recent Uploads ...");
    file->Append(ID_SERVICE_CONFIG, "Service &Configuration ...");
    file->Append(ID_CLIENT_SETTINGS, "Client Settings ...");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "E&xit");
    auto* help = new wxMenu;
    help->Append(ID_HELP_TOPICS, "Help Topics ...");
    help->Append(ID_WEBSITE, "Tarnell Technologies website ...");
    help->Append(ID_LIVE_HELP, "Live Help ...");
    help->AppendSeparator();
    help->Append(ID_ABOUT, "About ...");
    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(help, "&Help");
    SetMenuBar(bar);

    Bind(wxEVT_MENU, &MainFrame::onBrowse, this, ID_BROWSE);
    Bind(wxEVT_BUTTON, &MainFrame::onBrowse, this, ID_BROWSE_BUTTON);
    Bind(wxEVT_MENU, &MainFrame::onRecentUploads, this, ID_RECENT_UPLOADS);
    Bind(wxEVT_MENU, &MainFrame::onServiceConfig, this, ID_SERVICE_CONFIG);
    Bind(wxEVT_MENU, &MainFrame::onClientSettings, this, ID_CLIENT_SETTINGS);
    Bind(wxEVT_MENU, &MainFrame::onExit, this, wxID_EXIT);
    // The range binding relies on the help ids running from ID_HELP_TOPICS to ID_LIVE_HELP;
    // linkFor then chooses by id.
    Bind(wxEVT_MENU, &MainFrame::onHelpLink, this, ID_HELP_TOPICS, ID_LIVE_HELP);
    Bind(wxEVT_MENU, &MainFrame::onAbout, this, ID_ABOUT);
    // onUpdateUi enables only the ids in its switch; other ids in the range keep their state.
    Bind(wxEVT_UPDATE_UI, &MainFrame::onUpdateUi, this, ID_BROWSE_BUTTON, ID_SERVICE_CONFIG);
}

void MainFrame::layOut()
{
    // The picture is chosen for the display the window is on, or the first display, and for the
    // content scale. The client area takes the picture's size, or 350x350 when no picture loads.
    const int displayIndex = wxDisplay::GetFromWindow(this);
    const wxRect screen = wxDisplay(displayIndex == wxNOT_FOUND ? 0u : unsigned(displayIndex)).GetGeometry();
    const std::string pictureName =
        ui::backgroundImageFor(screen.GetWidth(), screen.GetHeight(), GetContentScaleFactor());
    wxBitmap picture;
    wxSize size(350, 350);
    if (loadPicture(pictureName, picture)) {
        Log::line(LogPriority::Notice) << "Wnd bckgrnd img sz:" << picture.GetWidth() << "x" << picture.GetHeight();
        m_panel->setPicture(picture);
        size = picture.GetSize();
    }
    auto* browse = new wxButton(m_panel, ID_BROWSE_BUTTON, "&Browse");
    wxBitmap browsePicture;
    if (loadPicture("browse.png", browsePicture))
        browse->SetBitmap(browsePicture);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddStretchSpacer();
    column->Add(browse, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, FromDIP(24));
    m_panel->SetSizer(column);
    SetClientSize(size);
    Centre(); // a place of its own, so that the splash screen can be centred on it
}

void MainFrame::destroyIfIdle()
{
    // Nothing ends while the session still has requests, and a window already being destroyed is
    // not destroyed twice.
    if (!m_session.idle() || m_destroying)
        return;
    // A hidden window ends the program, and so does one the user asked to close, or one a start
    // with files opened minimised and the user never used. A window merely minimised stays.
    if (!IsShown() || m_closeRequested || (wxGetApp().hasFiles() && !m_used)) {
        m_destroying = true;
        Destroy();
    } else if (IsIconized()) {
        Log::line(LogPriority::Notice) << "Main window minimised with no request left; it stays open";
    }
}

void MainFrame::start()
{
    const CVZuziUIApp& app = wxGetApp();
    if (!app.noUi()) {
        // A start with files is shown minimised by the constructor's style and has no splash
        // screen. Otherwise a splash screen shows for 999 ms, centred on the window.
        if (app.hasFiles()) {
            Log::line(LogPriority::Notice) << "Main wnd minimized on delay show";
            Show(true);
        } else {
            Log::line(LogPriority::Notice) << "Showing main window";
            Show(true);
            wxBitmap splash;
            if (loadPicture("splash.png", splash))
                new wxSplashScreen(splash, wxSPLASH_CENTRE_ON_PARENT | wxSPLASH_TIMEOUT, 999, this, wxID_ANY);
        }
        // The drop target is set only when there is a UI. The ping is sent in every case, and its
        // reply drives the rest of the start.
        m_panel->SetDropTarget(new FileDropTarg(*this));
    }
    auto proc = std::make_shared<SvcReplyProc>(*this);
    proc->send(m_session.proxy(), std::make_shared<Ipc::PingPong>(proc));
}

void MainFrame::configArrived(bool canConfigure)
{
    m_canConfigure = canConfigure;
    m_configReceived = true;
    Log::line(LogPriority::Notice) << "Connected to the service, configuration received; it "
                                   << (canConfigure ? "may" : "may not") << " be configured from here";
    m_panel->Enable();
    setStatus("Connected to the service"); // until its first status arrives
    // Only a window the user looks at keeps asking; a start with files or without windows ends
    // once its work is done.
    const CVZuziUIApp& app = wxGetApp();
    // The IsRunning check keeps a second configuration arrival from starting another polling
    // cycle. The first poll runs at once instead of after STATUS_POLL_MS.
    if (!app.noUi() && !app.hasFiles() && !m_statusTimer.IsRunning()) {
        pollStatus();
        m_statusTimer.Start(STATUS_POLL_MS);
    }
}

void MainFrame::pollStatus()
{
    // At most one round is outstanding: a tick is skipped while the previous round is still
    // answered, and once a close is requested.
    if (m_statusAsked || m_closeRequested)
        return;
    m_statusAsked = true;
    auto proc = std::make_shared<StatusProc>(*this);
    // Both requests share one processor, which shows the status when the uploads reply arrives.
    proc->send(m_session.proxy(), std::make_shared<Ipc::IsRunning>(proc));
    proc->send(m_session.proxy(), std::make_shared<Ipc::GetUploads>(proc));
}

void MainFrame::showStatus(bool running, const Ipc::PauseReason& why, const json::Array& uploads)
{
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const ui::ServiceStatusText text = ui::serviceStatusText(running, why, uploads, now.count());
    // Logged when the state or the number of uploads in trouble changes, not at every renewal
    // of its times.
    const std::string state =
        (running ? "running" : Ipc::PauseReason::label(why.kind)) + std::string(" ") + std::to_string(text.troubled);
    if (state != m_shownState)
        Log::line(LogPriority::Notice) << "Status: " << text.line;
    // This is the same field setStatus compares against, so a change between service status and
    // connection messages is always logged.
    m_shownState = state;
    SetStatusText(wxString::FromUTF8(text.line));
    // The tooltip holds the details, or the line itself when there are none.
    GetStatusBar()->SetToolTip(wxString::FromUTF8(text.details.empty() ? text.line : text.details));
}

void MainFrame::showStatusFailure(const std::string& text) { setStatus("The service does not answer: " + text); }

void MainFrame::setStatus(const std::string& text, const std::string& details)
{
    // Logged when it changes: a service that stays away is not logged at every poll.
    if (text != m_shownState)
        Log::line(LogPriority::Notice) << "Status: " << escapeControls(text);
    m_shownState = text;
    SetStatusText(wxString::FromUTF8(text));
    GetStatusBar()->SetToolTip(wxString::FromUTF8(details.empty() ? text : details));
}

void MainFrame::hideWhenDone()
{
    // A hidden window ends in destroyIfIdle now, or on a later call once the session is idle.
    Hide();
    destroyIfIdle();
}

void MainFrame::showError(const std::string& text)
{
    // A start with files shows the error without a parent, as its window is minimised.
    showMessage(wxGetApp().hasFiles() ? nullptr : this, text, TITLE, wxOK | wxICON_ERROR);
}

void MainFrame::openDropDialog(const std::vector<std::filesystem::path>& paths)
{
    // Drops from this window always keep the original files.
    DropFilesDlg::start(*this, m_session, paths, DropFilesDlg::Originals::Keep);
}

void MainFrame::onBrowse(wxCommandEvent&)
{
    m_used = true;
    auto proc = std::make_shared<BrowseProc>(*this);
    proc->send(m_session.proxy(), std::make_shared<Ipc::GetCfg>(proc));
}

void MainFrame::onRecentUploads(wxCommandEvent&)
{
    m_used = true;
    SrvUploadedDlg dlg(this, m_session);
    dlg.ShowModal();
}

void MainFrame::onServiceConfig(wxCommandEvent&)
{
    m_used = true;
    ConfigDlg dlg(this, m_session);
    dlg.ShowModal();
}

void MainFrame::onClientSettings(wxCommandEvent&)
{
    m_used = true;
    ClientSettingsDlg dlg(this, m_session, ClientSettingsDlg::Purpose::Edit);
    dlg.ShowModal();
}

void MainFrame::onExit(wxCommandEvent&) { Close(); }

// Polling stops in every case. Destruction is immediate when no request remains or the close
// cannot be vetoed. Otherwise the close is vetoed and the window minimised, and destroyIfIdle ends
// it later because m_closeRequested is set.
void MainFrame::onClose(wxCloseEvent& event)
{
    m_closeRequested = true;
    m_statusTimer.Stop();
    if (m_session.idle() || !event.CanVeto()) {
        m_destroying = true;
        Destroy();
        return;
    }
    event.Veto();
    if (!IsIconized() && IsShown())
        Iconize(true);
}

void MainFrame::openLink(const std::string& link)
{
    if (!wxLaunchDefaultBrowser(wxString::FromUTF8(link)))
        showError("Failed to open default browser for " + link);
}

void MainFrame::onHelpLink(wxCommandEvent& event)
{
    // Only the live help asks for confirmation first; any answer but Yes opens nothing.
    if (event.GetId() == ID_LIVE_HELP &&
        showMessage(this, "Do you want to download Corvane Live Help?", TITLE, wxYES_NO | wxICON_QUESTION) != wxYES)
        return;
    openLink(linkFor(event.GetId()));
}

void MainFrame::onAbout(wxCommandEvent&)
{
    // Opening About again replaces the open dialog instead of adding a second one.
    if (m_about)
        m_about->Destroy();
    m_about = new AboutDlg(this);
    m_about->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
        // The old dialog's destroy event may come after m_about already points to the new one; the
        // check keeps that pointer.
        if (e.GetEventObject() == m_about)
            m_about = nullptr;
        e.Skip();
    });
    m_about->Show();
}

void MainFrame::onUpdateUi(wxUpdateUIEvent& event)
{
    // Browsing and recent uploads need the configuration. Service configuration also needs
    // permission, as decided in configArrived.
    switch (event.GetId()) {
    case ID_BROWSE:
    case ID_BROWSE_BUTTON:
    case ID_RECENT_UPLOADS:
        event.Enable(m_configReceived);
        break;
    case ID_SERVICE_CONFIG:
        event.Enable(m_configReceived && m_canConfigure);
        break;
    default:
        break;
    }
}
