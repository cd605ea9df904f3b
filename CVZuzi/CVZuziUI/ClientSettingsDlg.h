#pragma once

#include "foundation/ipc/Timeouts.h"

#include <wx/dialog.h>

#include <array>
#include <cstdint>
#include <string>

class SvcSession;
class wxBoxSizer;
class wxCheckBox;
class wxStaticBoxSizer;
class wxTextCtrl;

// The client's own settings: where the service listens, early tracing, the IPC time-outs. To
// reconnect (the service did not answer at start) confirming also replaces the session's
// connection, so that the next attempt uses the new values.
class ClientSettingsDlg : public wxDialog {
public:
    enum Ids { ID_HOST = 6068, ID_PORT = 6069 };

    enum class Purpose { Edit, Reconnect };

    // `why` (to reconnect): why the service could not be reached, shown beneath the banner.
    ClientSettingsDlg(wxWindow* parent, SvcSession& session, Purpose purpose, const std::string& why = {});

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

    SvcSession& m_session;
    const Purpose m_purpose;
    wxTextCtrl* m_host = nullptr;
    wxTextCtrl* m_port = nullptr;
    wxCheckBox* m_trace = nullptr;
    std::array<wxTextCtrl*, Ipc::Timeouts::COUNT> m_timeouts{};
    wxStaticBoxSizer* m_advanced = nullptr;
    wxBoxSizer* m_column = nullptr;
    unsigned short m_portValue = 0;
    std::array<std::uint32_t, Ipc::Timeouts::COUNT> m_timeoutValues{};
};
