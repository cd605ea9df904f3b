#pragma once

#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "common/settings/Settings.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SvcSession;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxNotebook;
class wxTextCtrl;
class wxWindow;

// The service's configuration on five pages: fetched from the service, edited, checked, saved back
// (the service reconfigures), exported and imported as ".cfg" files, tested; the service can be
// paused and resumed around an edit. The pages, and how settings go into them and come back out,
// are in ConfigDlgPages.cpp; the talk with the service and the user's actions in ConfigDlg.cpp.
class ConfigDlg : public wxDialog {
public:
    ConfigDlg(wxWindow* parent, SvcSession& session);
    ~ConfigDlg() override;

    class SvcCmdProc;

private:
    friend class SvcCmdProc;

    void buildServicePage(wxNotebook* book);
    void buildDiagnosticPage(wxNotebook* book);
    void buildNotificationsPage(wxNotebook* book);
    void buildProxyPage(wxNotebook* book);
    void buildSystemPage(wxNotebook* book);

    // Records the window that shows a control's settings, on the page being built; returns it.
    wxCheckBox* own(ui::Control control, wxCheckBox* window);
    wxTextCtrl* own(ui::Control control, wxTextCtrl* window);
    wxChoice* own(ui::Control control, wxChoice* window);
    void place(ui::Control control, wxWindow* window, bool kindFits);

    static std::string text(const wxTextCtrl* field);
    static void setText(wxTextCtrl* field, const std::string& value);

    void fill(const ui::ShownSettings& v);
    ui::ShownSettings shown() const;
    Settings candidate() const { return ui::editedSettings(*m_saved, shown()); }
    bool changed() const { return m_saved && !(candidate() == *m_saved); }
    void setRetention(std::uint32_t secs);

    // Service replies.
    void configArrived(std::unique_ptr<Settings> settings, const std::string& cmdName);
    void runningArrived(bool running);
    void pauseAnswered(bool ok, const std::string& msg);
    void resumeAnswered(bool ok, const std::string& msg);
    void saveAnswered(bool ok, const std::string& msg, std::unique_ptr<Settings> saved);
    void connectionLost();
    void failure(const std::string& text);

    // User actions.
    void onPause();
    void onResume();
    bool save(std::function<void()> afterSave);
    void sendResume();
    void onExport();
    void onImport();
    void onTest();
    void onBrowseFolder(wxTextCtrl* field, const char* which, const char* title);
    void onViewLog();
    void onProxyChoice();
    void onClose();
    void finishClose();
    bool checkSiteUrls();
    bool validateForSave();
    bool acceptFolder(const std::string& which, const ui::FolderSet& folders, ui::FolderPair pair);

    int message(const std::string& text, long style);
    void refreshRunning();
    bool serviceIsLocal() const;
    // The service's log folder (on this machine when the service is local).
    static std::filesystem::path serviceLogFolder();

    SvcSession& m_session;
    std::shared_ptr<SvcCmdProc> m_proc;
    wxTimer m_connectionCheck;
    wxNotebook* m_book = nullptr;
    std::unique_ptr<Settings> m_saved;
    bool m_closing = false;
    std::function<void()> m_pendingAfterSave;
    std::vector<std::uint32_t> m_retentionSecs;

    wxButton* m_resume = nullptr;
    wxButton* m_pause = nullptr;
    wxButton* m_save = nullptr;
    wxChoice* m_retention = nullptr;
    wxTextCtrl* m_backupDir = nullptr;
    wxCheckBox* m_smtpAuth = nullptr;
    wxChoice* m_smtpCreds = nullptr;
    wxTextCtrl* m_smtpUser = nullptr;
    wxTextCtrl* m_smtpPassword = nullptr;
    wxChoice* m_proxyKind = nullptr;
    wxTextCtrl* m_proxyUri = nullptr;
    wxChoice* m_proxyAuth = nullptr;
    wxTextCtrl* m_proxyUser = nullptr;
    wxChoice* m_proxyAuthType = nullptr;
    wxTextCtrl* m_proxyPassword = nullptr;
    wxTextCtrl* m_incomingDir = nullptr;
    wxTextCtrl* m_outgoingDir = nullptr;
    wxTextCtrl* m_srvUrl = nullptr;
    wxTextCtrl* m_srvUrl2 = nullptr;
    wxTextCtrl* m_bandwidthLimit = nullptr;
    std::vector<wxWindow*> m_folderBrowsers;
    std::map<ui::Control, wxWindow*> m_controls;
};
