// Where things are on Linux: folders from the environment, the program's image from /proc.
#include "foundation/platform/ProductPaths.h"

#include "foundation/platform/Environment.h"

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string ProductPaths::hostName()
{
    char name[256] = {};
    // The buffer starts zeroed and one byte is held back, so a name cut off at the buffer's end
    // still ends in a NUL; a failed or empty answer gives "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

fs::path ProductPaths::knownProgramDataDir() { return envNonEmpty("CORVANE_PROGRAMDATA").value_or("/var/lib"); }

fs::path ProductPaths::ipcSocketPath()
{
    // When $CORVANE_PROGRAMDATA moves the data folder, the socket moves with it into the product
    // folder's run directory; otherwise the fixed system path is used.
    if (envNonEmpty("CORVANE_PROGRAMDATA"))
        return knownProgramDataDir() / PRODUCT_DIR_NAME / "run" / "ipc.sock";
    return "/run/corvane-zuzi/ipc.sock";
}

fs::path ProductPaths::knownLocalAppDataDir()
{
    if (auto dir = envNonEmpty("CORVANE_LOCALAPPDATA"))
        return *dir;
    if (auto dir = envNonEmpty("XDG_DATA_HOME"))
        return *dir;
    // Without $HOME, the effective user's passwd entry names the home folder; with neither, the
    // result is an empty path.
    std::optional<std::string> home = envNonEmpty("HOME");
    if (!home)
        if (const passwd* pw = ::getpwuid(::geteuid()))
            home = pw->pw_dir;
    return home ? fs::path(*home) / ".local" / "share" : fs::path();
}

fs::path ProductPaths::processImagePath()
{
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : image;
}
