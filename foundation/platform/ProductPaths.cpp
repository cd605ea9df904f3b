// The program's own location and version, and the product folders it keeps its files in.
#include "foundation/platform/ProductPaths.h"

#include "foundation/log/Log.h"

namespace fs = std::filesystem;

namespace {

// Each value is filled by its first call.
struct Folders {
    fs::path logDir = ProductPaths::knownProgramDataDir() / ProductPaths::PRODUCT_DIR_NAME / "log";
    fs::path exeFullPath, exeName, exeDir, defCfgPath, resDir, systemConfigDir, userConfigDir;
    std::string exeVersion;
};

Folders& folders()
{
    static Folders filled;
    return filled;
}

// The log writes into the product's log folder, named after the program.
const bool g_logPlaced = Log::setPlaceFinder([] {
    return Log::Place{ProductPaths::corvaneLogDir(), ProductPaths::exeName()};
});

} // namespace

const fs::path& ProductPaths::corvaneLogDir() { return folders().logDir; }

void ProductPaths::changeLogDir(const fs::path& dir) { folders().logDir = dir; }

const fs::path& ProductPaths::exeFullPath()
{
    if (folders().exeFullPath.empty())
        folders().exeFullPath = processImagePath();
    return folders().exeFullPath;
}

const fs::path& ProductPaths::exeName()
{
    if (folders().exeName.empty())
        folders().exeName = exeFullPath().filename();
    return folders().exeName;
}

const fs::path& ProductPaths::exeDir()
{
    if (folders().exeDir.empty())
        folders().exeDir = exeFullPath().parent_path();
    return folders().exeDir;
}

const std::string& ProductPaths::exeVersion()
{
    if (folders().exeVersion.empty())
        folders().exeVersion = CVZ_VERSION_TEXT;
    return folders().exeVersion;
}

const fs::path& ProductPaths::defCfgPath()
{
    if (folders().defCfgPath.empty())
        folders().defCfgPath = corvaneSystemConfigDir() / (exeName().stem().string() + "Config.json");
    return folders().defCfgPath;
}

const fs::path& ProductPaths::resDir()
{
    if (folders().resDir.empty())
        folders().resDir = exeDir() / "res";
    return folders().resDir;
}

const fs::path& ProductPaths::corvaneSystemConfigDir()
{
    if (folders().systemConfigDir.empty())
        folders().systemConfigDir = knownProgramDataDir() / PRODUCT_DIR_NAME;
    return folders().systemConfigDir;
}

const fs::path& ProductPaths::corvaneUserConfigDir()
{
    if (folders().userConfigDir.empty())
        folders().userConfigDir = knownLocalAppDataDir() / PRODUCT_DIR_NAME;
    return folders().userConfigDir;
}
