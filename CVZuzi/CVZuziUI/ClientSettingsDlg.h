#pragma once

#include "foundation/ipc/Timeouts.h"

#include <wx/dialog.h>

#include <array>
#include <cstdint>
#include <string>

class MainFrame;
class wxBoxSizer;
class wxCheckBox;
class wxStaticBoxSizer;
class wxTextCtrl;

// The client's own settings: where the service listens, early tracing, the IPC time-outs. In
// reconnect mode (the service did not answer at start) confirming also replaces the main window's
// connection, so that the next attempt uses the new values.
class ClientSettingsDlg : public wxDialog {
public:
    enum Ids { ID_HOST = 6068, ID_PORT = 6069 };

    ClientSettingsDlg(MainFrame* frame, bool reconnect);

private:
    struct Values {
        std::string host;
        std::string port;
        bool preInitTrace = false;
        std::array<std::uint32_t, Ipc::Timeouts::COUNT> timeouts{};
        bool operator==(const Values&) const = default;
    };

    Values shown() const;
    static Values configured();
    Ipc::Timeouts timeouts(const Values& v) const;
    void confirm();
    void onClose(wxCloseEvent& event);
    void toggleAdvanced();

    MainFrame* m_frame;
    bool m_reconnect;
    wxTextCtrl* m_host = nullptr;
    wxTextCtrl* m_port = nullptr;
    wxCheckBox* m_trace = nullptr;
    std::array<wxTextCtrl*, Ipc::Timeouts::COUNT> m_timeouts{};
    wxStaticBoxSizer* m_advanced = nullptr;
    wxBoxSizer* m_column = nullptr;
    unsigned short m_portValue = 0;
    std::array<std::uint32_t, Ipc::Timeouts::COUNT> m_timeoutValues{};
};
