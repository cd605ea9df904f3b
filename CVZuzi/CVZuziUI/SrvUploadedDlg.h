#pragma once

#include "common/settings/Settings.h"

#include <wx/dialog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SvcSession;
class wxCheckBox;
class wxTreeListCtrl;

// What is being uploaded now (from the service) and what the server received lately for the
// account or this node (a server call the service relays).
class SrvUploadedDlg : public wxDialog {
public:
    SrvUploadedDlg(wxWindow* parent, SvcSession& session);
    ~SrvUploadedDlg() override;

    struct Row {
        std::vector<std::string> documents;
        std::int64_t uploaded = 0;
        std::int64_t statusCode = 0;
        std::string status;
        std::int64_t letters = 0;
        std::string shortId;
    };

    class SvcCmdProc;

private:
    void configArrived(std::unique_ptr<Settings> settings);
    void requestServerList();
    void localRowsArrived(const std::vector<Row>& rows);
    void serverRowsArrived(const std::vector<Row>& rows);
    void showProblem(const std::string& text);
    void redraw();

    std::shared_ptr<SvcCmdProc> m_proc;
    std::unique_ptr<Settings> m_settings;
    std::vector<Row> m_localRows;
    std::vector<Row> m_serverRows;
    bool m_serverAnswered = false;
    std::string m_problem;
    wxCheckBox* m_thisNode = nullptr;
    wxTreeListCtrl* m_list = nullptr;
};
