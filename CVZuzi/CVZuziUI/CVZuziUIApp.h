#pragma once

#include <wx/app.h>

#include <filesystem>
#include <vector>

class MainFrame;

// The desktop client: its command line, the main window and, when files were named, their drop.
class CVZuziUIApp : public wxApp {
public:
    CVZuziUIApp();

    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnExceptionInMainLoop() override;

    bool hasFiles() const { return m_hasFiles; }
    bool noUi() const { return m_noUi; }

private:
    bool m_hasFiles = false;
    bool m_noUi = false;
    bool m_afterInstall = false;
    bool m_move = false;
    bool m_helpShown = false;
    std::vector<std::filesystem::path> m_files;
    MainFrame* m_mainFrame = nullptr;
};

wxDECLARE_APP(CVZuziUIApp);
