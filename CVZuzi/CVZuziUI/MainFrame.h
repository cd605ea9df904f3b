#pragma once

#include "CVZuzi/CVZuziUI/SvcSession.h"

#include <wx/bitmap.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ipc {
struct PauseReason;
}
namespace json {
class Array;
}
class wxAboutDialogInfo;

// The client's one top-level window: the session with the service, the menu that opens every
// dialog, the drop target. It stays open while any request to the service is under way.
class MainFrame : public wxFrame {
public:
    enum Ids {
        ID_BROWSE_BUTTON = 6000,
        ID_BROWSE = 6001,
        ID_RECENT_UPLOADS = 6002,
        ID_SERVICE_CONFIG = 6003,
        ID_CLIENT_SETTINGS = 6004,
        ID_HELP_TOPICS = 6005,
        ID_WEBSITE = 6006,
        ID_LIVE_HELP = 6007,
        ID_ABOUT = 6008,
    };

    MainFrame();
    ~MainFrame() override;

    // The window closes only when no request of its session is in flight.
    SvcSession& session() { return m_session; }
    // Connects to the service and shows the window (unless no window may be shown).
    void start();
    // An error for the user, unless the client runs without windows.
    void showError(const std::string& text);
    void openDropDialog(const std::vector<std::filesystem::path>& paths);
    // Called by the start-up exchange.
    void configArrived(bool canConfigure);
    void hideWhenDone();
    // The status bar: how the service is, or why it did not answer.
    void showStatus(bool running, const Ipc::PauseReason& why, const json::Array& uploads);
    void showStatusFailure(const std::string& text);
    // A status line of the client's own (connecting, connected, why the connection failed), and
    // its tooltip when that says more.
    void setStatus(const std::string& text, const std::string& details = {});
    // How often the shown window asks the service how it is.
    static constexpr int STATUS_POLL_MS = 5'000;

private:
    class FrameProc;
    class SvcReplyProc;
    class BrowseProc;
    class FileDropTarg;
    class BackgroundPanel;
    class StatusProc;

    void buildMenu();
    void layOut();
    void onBrowse(wxCommandEvent&);
    void onRecentUploads(wxCommandEvent&);
    void onServiceConfig(wxCommandEvent&);
    void onClientSettings(wxCommandEvent&);
    void onExit(wxCommandEvent&);
    void onHelpLink(wxCommandEvent& event);
    void onAbout(wxCommandEvent&);
    void onUpdateUi(wxUpdateUIEvent& event);
    void onClose(wxCloseEvent& event);
    void openLink(const std::string& link);
    void destroyIfIdle();
    void pollStatus();

    SvcSession m_session{*this, [this] { destroyIfIdle(); }};
    BackgroundPanel* m_panel = nullptr;
    bool m_configReceived = false;
    bool m_canConfigure = false;
    bool m_destroying = false;
    bool m_closeRequested = false;
    bool m_used = false; // the user opened something from this window
    wxWindow* m_about = nullptr;
    wxTimer m_statusTimer;
    bool m_statusAsked = false; // a status request is under way
    std::string m_shownState;   // "running", or why the service is paused, and the uploads in trouble; or
                                // the client's own status line
};
