/*
 * Logs every message before anything is shown, so the text reaches the log whether or not a box
 * appears.
 */
#include "CVZuzi/CVZuziUI/Messages.h"

#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <wx/msgdlg.h>

int showMessage(wxWindow* parent, const std::string& text, const std::string& title, long style)
{
    Log::line(LogPriority::Notice) << "Message " << escapeControls(title) << ": " << escapeControls(text);
    if (wxGetApp().noUi())
        return wxCANCEL;
    return wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), style, parent);
}
