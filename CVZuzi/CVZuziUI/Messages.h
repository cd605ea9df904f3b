#pragma once

#include <string>

class wxWindow;

// A message box for the user. Every text shown is also logged (one line, control characters
// escaped), so what a user saw can be found in the log. Returns the button pressed (wxOK, wxYES,
// wxNO, wxCANCEL); with no windows allowed nothing is shown and the answer is wxCANCEL.
int showMessage(wxWindow* parent, const std::string& text, const std::string& title, long style);
