/*
 * Runs the desktop client as a wxWidgets application. The constructor sets up logging before
 * anything else, and the command-line callbacks record the switches and the named files. OnInit
 * then builds the main window and, when files were named, starts their drop dialog; the frame's
 * own start waits in the event queue until the loop runs. OnRun turns an incomplete headless send
 * into exit status 1 by comparing the named items with the confirmations that itemSent adds to
 * m_confirmed. Exceptions escaping the main loop are logged, shown unless no UI was asked for, and
 * end the loop.
 */
#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"

#include "CVZuzi/CVZuziUI/DropFilesDlg.h"
#include "CVZuzi/CVZuziUI/MainFrame.h"
#include "CVZuzi/core/ClientConfig.h"
#include "foundation/log/Log.h"

#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

CVZuziUIApp::CVZuziUIApp()
{
    // Log placement and the verbosity flag are set here, in the constructor, so they already hold
    // when OnCmdLineParsed writes its log lines.
    ClientConfig::placeLogInUserFolder();
    g_LogVerbose = ClientConfig::inst().preInitTrace();
}

void CVZuziUIApp::describeCommandLine(wxCmdLineParser& parser)
{
    // The table must end with wxCMD_LINE_DESC_END. The last real entry is an unnamed, optional and
    // repeatable parameter, so it collects every file or folder path given.
    static const wxCmdLineEntryDesc entries[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Show this description", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_SWITCH, nullptr, "version", "Show the version", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "r", "register", "Register service in console/terminal (ignored in GUI)",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "noui", "no_windows",
         "Hide all app windows; exit status 1 unless every file and folder was sent", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "m", "move", "Move file(s) instead of copy (default is copy)", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_PARAM, nullptr, nullptr, "file/folder", wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE},
        wxCMD_LINE_DESC_END,
    };
    parser.SetDesc(entries);
    parser.SetLogo("Corvane Client app for configuring and sending files to CVZuzi service");
    // Only '-' introduces switches, so a path that begins with '/' is taken as a parameter rather
    // than a switch.
    parser.SetSwitchChars("-");
}

void CVZuziUIApp::OnInitCmdLine(wxCmdLineParser& parser) { describeCommandLine(parser); }

bool CVZuziUIApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    // Found takes the short name, so "r" matches both -r and --register.
    m_afterInstall = parser.Found("r");
    if (m_afterInstall)
        Log::line(LogPriority::Notice) << "CVZuziUI started after installation";
    m_noUi = parser.Found("noui");
    if (m_noUi)
        Log::line(LogPriority::Notice) << "CVZuziUI started without showing any UI";
    m_move = parser.Found("m");
    // Each parameter is converted to UTF-8 before it becomes a path, and the paths keep the order
    // of the command line.
    for (std::size_t i = 0; i < parser.GetParamCount(); ++i) {
        const std::string path = parser.GetParam(i).utf8_string();
        Log::line(LogPriority::Notice) << "App started to drop file: " << path;
        m_files.emplace_back(path);
    }
    // An empty list leaves m_hasFiles false, so OnInit opens only the main window. Returning true
    // lets startup go on.
    m_hasFiles = !m_files.empty();
    return true;
}

bool CVZuziUIApp::OnInit()
{
    if (!wxApp::OnInit()) {
        Log::line(LogPriority::Error) << "UI framework initialization failed ";
        wxMessageBox("Cannot start the application.\n\nContact customer service for help.",
                     "Corvane Zuzi Configuration", wxOK | wxICON_ERROR);
        return false;
    }
    // The PNG handler is registered before the frame is created, so PNG images loaded while it is
    // built can be decoded.
    wxImage::AddHandler(new wxPNGHandler);
    m_mainFrame = new MainFrame;
    SetTopWindow(m_mainFrame);
    if (m_hasFiles)
        DropFilesDlg::start(*m_mainFrame, m_mainFrame->session(), m_files,
                            m_move ? DropFilesDlg::Originals::Remove : DropFilesDlg::Originals::Keep);
    // CallAfter defers MainFrame::start until the event loop runs, which is after OnInit returns
    // and after any drop dialog has been started.
    m_mainFrame->CallAfter(&MainFrame::start);
    return true;
}

int CVZuziUIApp::OnRun()
{
    const int code = wxApp::OnRun();
    // A script learns from the exit status alone whether everything it named went to the service.
    if (code == 0 && m_noUi && m_confirmed < m_files.size()) {
        // For example, with three paths named under -noui and two confirmations, 2 < 3 gives exit
        // status 1. A nonzero code from the loop itself is passed through unchanged.
        Log::line(LogPriority::Warning) << "Only " << m_confirmed << " of " << m_files.size()
                                        << " item(s) were sent for upload; see the lines above";
        return 1;
    }
    return code;
}

int CVZuziUIApp::OnExit()
{
    Log::line(LogPriority::Notice) << "Exiting the instance";
    return wxApp::OnExit();
}

bool CVZuziUIApp::OnExceptionInMainLoop()
{
    std::string text = "Unknown error";
    try {
        // Rethrowing the exception in flight is how its type is recovered. Anything not derived
        // from std::exception keeps the text "Unknown error".
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    Log::line(LogPriority::Error) << "Main UI loop exited forcefully. " << text;
    // With -noui no error box is shown. Otherwise FlushActive makes the logged error appear now,
    // before the loop stops.
    if (!m_noUi) {
        wxLogError("%s", wxString::FromUTF8(
                             "Exiting application prematurely. Please check service or contact customer support.\n"
                             "Error: " +
                             text));
        wxLog::FlushActive();
    }
    ExitMainLoop();
    // Returning false tells wxWidgets not to continue the main loop; ExitMainLoop has already
    // asked it to stop.
    return false;
}
