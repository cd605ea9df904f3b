#pragma once

#include "common/settings/Settings.h"

#include <wx/dialog.h>
#include <wx/utils.h>

#include <memory>
#include <string>
#include <vector>

class SvcSession;
class wxButton;
class wxTextCtrl;

// Runs the service's configuration tests for the configuration being edited and shows their
// lines as they come, coloured by outcome, then a verdict. Adds one test of its own: whether the
// client can use its log folder.
class TestDlg : public wxDialog {
public:
    enum Ids { ID_VIEW = 6059, ID_BUTTON = 6060 };

    TestDlg(wxWindow* parent, SvcSession& session, const Settings& settings);
    ~TestDlg() override;

    class SvcCmdProc;

private:
    void run();
    void stop();
    void lineArrived(const std::string& line);
    void ended();
    void redraw(bool final);
    void failed(const std::string& text);

    Settings m_settings;
    std::shared_ptr<SvcCmdProc> m_proc;
    std::unique_ptr<wxBusyCursor> m_busy;
    std::vector<std::string> m_lines;
    wxTextCtrl* m_view = nullptr;
    wxButton* m_button = nullptr;
    bool m_hasError = false;
    bool m_hasWarning = false;
};
