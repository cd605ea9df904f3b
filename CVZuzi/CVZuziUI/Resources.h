#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>

#include <filesystem>
#include <string>

// The client's pictures: installed under share/corvane-zuzi/res beside the program's bin folder.
std::filesystem::path uiResource(const std::string& name);
// False when the picture is missing or cannot be read.
bool loadPicture(const std::string& name, wxBitmap& bitmap);
// The application icon, named "icon".
wxIcon appIcon();
