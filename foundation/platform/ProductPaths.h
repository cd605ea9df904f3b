#pragma once

#include <filesystem>
#include <string>

// The program's own location and the product folders it keeps its files in. The
// first call fills each value; call them once from the start-up thread before other threads use
// them.
namespace ProductPaths {

using path = std::filesystem::path;

const path& corvaneLogDir();
void changeLogDir(const path& dir);
const path& exeFullPath();
const path& exeName();
const path& exeDir();
const path& defCfgPath();
const path& resDir();
const path& corvaneSystemConfigDir();
const path& corvaneUserConfigDir();
// The local socket the service listens on: in /run/corvane-zuzi, or in the product folder
// when $CORVANE_PROGRAMDATA moves it (each such service has its own). Safe on any thread.
path ipcSocketPath();
// This machine's name, as mails and logs name the node they come from; "localhost" when the
// system has none.
std::string hostName();

// The product's folder inside the data folders.
inline constexpr char PRODUCT_DIR_NAME[] = "Corvane";

// Where the system keeps things, one implementation per platform: the machine's and the user's
// data folders and this program's image.
path knownProgramDataDir();
path knownLocalAppDataDir();
path processImagePath();

} // namespace ProductPaths
