#pragma once

#include <wx/dialog.h>

// Escape asks the dialog to close, through its close handler, as the close box does: the
// dialogs here have no Cancel button for Escape to press.
inline void closeOnEscape(wxDialog* dlg, wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasModifiers())
        dlg->Close();
    else
        event.Skip();
}
