/*
 * Locates the client's picture folder once and loads PNG pictures from it into bitmaps; the
 * application icon is built from icon.png.
 */
#include "CVZuzi/CVZuziUI/Resources.h"

#include "foundation/platform/ProductPaths.h"

#include <wx/image.h>

#include <system_error>

std::filesystem::path uiResource(const std::string& name)
{
    // Chosen on the first call and kept for the process: the shared res folder when it exists,
    // otherwise ProductPaths::resDir(); the error_code stops is_directory from throwing.
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const std::filesystem::path shared = ProductPaths::exeDir().parent_path() / "share" / "corvane-zuzi" / "res";
        return std::filesystem::is_directory(shared, ec) ? shared : ProductPaths::resDir();
    }();
    return dir / name;
}

bool loadPicture(const std::string& name, wxBitmap& bitmap)
{
    const std::filesystem::path file = uiResource(name);
    std::error_code ec;
    // A missing file returns false before wxImage is asked to load it.
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    wxImage image;
    if (!image.LoadFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG))
        return false;
    bitmap = wxBitmap(image);
    return bitmap.IsOk();
}

wxIcon appIcon()
{
    wxBitmap bitmap;
    wxIcon icon;
    // When loading fails the returned icon stays empty.
    if (loadPicture("icon.png", bitmap))
        icon.CopyFromBitmap(bitmap);
    return icon;
}
