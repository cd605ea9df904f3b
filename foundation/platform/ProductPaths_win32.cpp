// Where things are on Windows: the known folders (the environment may move them), the program's
// image from its module.
#include "foundation/platform/ProductPaths.h"

#include "foundation/platform/Text.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// A variable that is set and not empty, read as UTF-16 so no character is lost to the code page.
std::optional<fs::path> envFolder(const wchar_t* name)
{
    const wchar_t* value = ::_wgetenv(name);
    return value && *value ? std::optional<fs::path>(value) : std::nullopt;
}

// The known folder, or an empty path when the system cannot name it.
fs::path knownFolder(const KNOWNFOLDERID& id)
{
    PWSTR found = nullptr;
    fs::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found)))
        folder = found;
    ::CoTaskMemFree(found); // also when the call failed
    return folder;
}

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\corvane-zuzi";

} // namespace

std::string ProductPaths::hostName()
{
    DWORD length = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length); // asks for the length
    std::wstring name(length, L'\0');
    if (length == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length) || length == 0)
        return "localhost";
    name.resize(length);
    return wide2utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
}

fs::path ProductPaths::knownProgramDataDir()
{
    return envFolder(L"CORVANE_PROGRAMDATA").value_or(knownFolder(FOLDERID_ProgramData));
}

fs::path ProductPaths::knownLocalAppDataDir()
{
    return envFolder(L"CORVANE_LOCALAPPDATA").value_or(knownFolder(FOLDERID_LocalAppData));
}

// Local clients reach the service through a named pipe. A service whose product folder
// $CORVANE_PROGRAMDATA moves has a pipe of its own, named after that folder (a pipe's name has no
// backslash past its prefix).
fs::path ProductPaths::ipcSocketPath()
{
    const std::optional<fs::path> moved = envFolder(L"CORVANE_PROGRAMDATA");
    if (!moved)
        return PIPE_NAME;
    std::wstring folder = moved->wstring();
    for (wchar_t& c : folder)
        if (c == L'\\')
            c = L'/';
    return std::wstring(PIPE_NAME) + L"-" + folder;
}

fs::path ProductPaths::processImagePath()
{
    std::wstring image(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
        if (length == 0)
            return {};
        if (length < image.size()) {
            image.resize(length);
            return image;
        }
        image.resize(image.size() * 2); // cut short: a longer buffer
    }
}
