// The program's own location and version, and the product folders it keeps its files in.
#include "foundation/platform/Platform.h"

#include "foundation/log/Log.h"

namespace fs = std::filesystem;

namespace {

// The log writes into the product's log folder, named after the program.
const bool g_logPlaced = Log::setPlaceFinder([] {
    Platform& platform = Platform::inst();
    return Log::Place{platform.corvaneLogDir(), platform.exeName()};
});

} // namespace

Platform& Platform::inst()
{
    static Platform platform;
    return platform;
}

Platform::Platform() : m_logDir(knownProgramDataDir() / m_dirName / "log") {}

const fs::path& Platform::exeFullPath()
{
    if (m_exeFullPath.empty())
        m_exeFullPath = processImagePath();
    return m_exeFullPath;
}

const fs::path& Platform::exeName()
{
    if (m_exeName.empty())
        m_exeName = exeFullPath().filename();
    return m_exeName;
}

const fs::path& Platform::exeDir()
{
    if (m_exeDir.empty())
        m_exeDir = exeFullPath().parent_path();
    return m_exeDir;
}

const std::string& Platform::exeVersion()
{
    if (m_exeVersion.empty())
        m_exeVersion = CVZ_VERSION_TEXT;
    return m_exeVersion;
}

const fs::path& Platform::defCfgPath()
{
    if (m_defCfgPath.empty())
        m_defCfgPath = corvaneSystemConfigDir() / (exeName().stem().string() + "Config.json");
    return m_defCfgPath;
}

const fs::path& Platform::resDir()
{
    if (m_resDir.empty())
        m_resDir = exeDir() / "res";
    return m_resDir;
}

const fs::path& Platform::corvaneSystemConfigDir()
{
    if (m_systemConfigDir.empty())
        m_systemConfigDir = knownProgramDataDir() / m_dirName;
    return m_systemConfigDir;
}

const fs::path& Platform::corvaneUserConfigDir()
{
    if (m_userConfigDir.empty())
        m_userConfigDir = knownLocalAppDataDir() / m_dirName;
    return m_userConfigDir;
}
