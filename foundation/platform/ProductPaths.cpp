// The program's own location and the product folders it keeps its files in.
#include "foundation/platform/ProductPaths.h"

#include "foundation/log/Log.h"

namespace fs = std::filesystem;

namespace {

// Each value is filled by its first call.
struct Folders {
    // Computed when folders() first builds the struct, from the machine data folder at that
    // moment.
    fs::path logDir = ProductPaths::knownProgramDataDir() / ProductPaths::PRODUCT_DIR_NAME / "log";
    fs::path exeFullPath, exeName, exeDir, defCfgPath, resDir, systemConfigDir, userConfigDir;
};

Folders& folders()
{
    // Built on first use, so callers from other files' static initializers find it ready.
    static Folders filled;
    return filled;
}

template <class Find> const fs::path& filledOnce(fs::path& value, const Find& find)
{
    // An empty value counts as unfilled, so a find that yields an empty path runs again next call.
    if (value.empty())
        value = find();
    return value;
}

// The log writes into the product's log folder, named after the program.
const bool g_logPlaced = Log::setPlaceFinder([] {
    return Log::Place{ProductPaths::corvaneLogDir(), ProductPaths::exeName()};
});

} // namespace

const fs::path& ProductPaths::corvaneLogDir() { return folders().logDir; }

// Later calls to corvaneLogDir, and so the log's place finder, see the new folder.
void ProductPaths::changeLogDir(const fs::path& dir) { folders().logDir = dir; }

const fs::path& ProductPaths::exeFullPath()
{
    return filledOnce(folders().exeFullPath, [] { return processImagePath(); });
}

const fs::path& ProductPaths::exeName()
{
    return filledOnce(folders().exeName, [] { return exeFullPath().filename(); });
}

const fs::path& ProductPaths::exeDir()
{
    return filledOnce(folders().exeDir, [] { return exeFullPath().parent_path(); });
}

const fs::path& ProductPaths::defCfgPath()
{
    // A program named agent gives <system config folder>/agentConfig.json.
    return filledOnce(folders().defCfgPath,
                      [] { return corvaneSystemConfigDir() / (exeName().stem().string() + "Config.json"); });
}

const fs::path& ProductPaths::resDir()
{
    return filledOnce(folders().resDir, [] { return exeDir() / "res"; });
}

const fs::path& ProductPaths::corvaneSystemConfigDir()
{
    return filledOnce(folders().systemConfigDir, [] { return knownProgramDataDir() / PRODUCT_DIR_NAME; });
}

const fs::path& ProductPaths::corvaneUserConfigDir()
{
    return filledOnce(folders().userConfigDir, [] { return knownLocalAppDataDir() / PRODUCT_DIR_NAME; });
}
