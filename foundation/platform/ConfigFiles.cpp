// JSON configuration files: read leniently, written whole or not at all.
#include "foundation/platform/ConfigFiles.h"

#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Saves of one file (a server's reconfiguration and a client's save may meet) go one at a time.
std::mutex& saveLockFor(const fs::path& file)
{
    // One mutex per file, kept for the process's life: std::map never moves its nodes, so a
    // reference returned here stays valid while later files add entries. The guard covers only the
    // lookup, never the save itself.
    static std::mutex guard;
    static std::map<fs::path, std::mutex> locks;
    std::error_code ec;
    // Normalized so that two spellings of one file, such as "dir/../cfg.json" and "cfg.json" from
    // the same folder, share a lock; where the absolute path cannot be made, the path as given is
    // the key.
    fs::path key = fs::absolute(file, ec).lexically_normal();
    std::lock_guard lock(guard);
    return locks[ec ? file : key];
}

} // namespace

json::Value ConfigFiles::loadCfg(const fs::path& p, const fs::path& altPath, std::string* error)
{
    const fs::path primary = p.empty() ? ProductPaths::defCfgPath() : p;
    fs::path used = primary;
    std::ifstream in(primary, std::ios::binary);
    // The alternative is tried only when the primary cannot be opened, not when it fails to parse.
    if (!in && !altPath.empty()) {
        used = altPath;
        in.open(altPath, std::ios::binary);
    }
    // Neither file opened: null without a warning and with *error untouched, since a missing file
    // is no error.
    if (!in)
        return json::Value::null();
    try {
        json::Object cfg;
        in >> cfg;
        return cfg;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Failed to load config file " << logQuoted(primary) << ". Error reading "
                                        << logQuoted(used) << ". " << e.what();
        if (error)
            *error = logQuoted(used) + ": " + e.what();
        return json::Value::null();
    }
}

bool ConfigFiles::saveCfg(const json::Object& cfg, const fs::path& p, const fs::path& oldPath, std::size_t maxBytes)
{
    const fs::path file = p.empty() ? ProductPaths::defCfgPath() : p;
    std::lock_guard saving(saveLockFor(file));
    try {
        // Taken before anything is written, so that oldPath is removed only by the save that first
        // creates the file.
        const bool existed = fs::exists(file);
        if (!existed && file.has_parent_path())
            fs::create_directories(file.parent_path());
        std::ostringstream text;
        text << json::setOStreamIdent{4} << json::sortedKeys << cfg;
        // Checked before anything touches the disk, so a config that is too large leaves the
        // existing file as it was.
        if (text.view().size() > maxBytes) {
            Log::line(LogPriority::Error) << "Configuration not saved to " << logQuoted(file) << ": it holds "
                                          << text.view().size() << " bytes, more than " << maxBytes;
            return false;
        }
        if (!replaceFileOwnerOnly(file, text.str())) {
            Log::line(LogPriority::Error) << "Failed to save configuration to " << logQuoted(file);
            return false;
        }
        Log::line(LogPriority::Notice) << "Configuration saved to " << logQuoted(file);
        // Removal failures are ignored: the configuration is already saved, and the result stays
        // true.
        if (!existed && !oldPath.empty()) {
            std::error_code ignored;
            if (fs::exists(oldPath, ignored))
                fs::remove(oldPath, ignored);
        }
        return true;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Faid to save configuration to " << logQuoted(file) << " Error: " << e.what();
        return false;
    }
}
