#pragma once

#include <wx/app.h>

#include <cstddef>

#include <filesystem>
#include <vector>

class MainFrame;

// The desktop client: its command line, the main window and, when files were named, their drop.
class CVZuziUIApp : public wxApp {
public:
    CVZuziUIApp();

    // The command line's switches and their help, shared with the start that needs no display.
    static void describeCommandLine(wxCmdLineParser& parser);

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnExceptionInMainLoop() override;

    bool hasFiles() const { return m_hasFiles; }
    bool noUi() const { return m_noUi; }
    // The service confirmed one of the items named on the command line.
    void itemSent() { ++m_confirmed; }

private:
    bool m_hasFiles = false;
    bool m_noUi = false;
    bool m_afterInstall = false;
    bool m_move = false;
    std::vector<std::filesystem::path> m_files;
    std::size_t m_confirmed = 0;
    MainFrame* m_mainFrame = nullptr;
};

wxDECLARE_APP(CVZuziUIApp);
