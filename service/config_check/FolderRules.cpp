#include "service/config_check/FolderRules.h"

#include "foundation/platform/Platform.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace {

// "/a/b/" and "/a/b" are one folder.
fs::path withoutTrailingSlash(const fs::path& p) { return p.has_filename() ? p : p.parent_path(); }

fs::path normal(const fs::path& p) { return withoutTrailingSlash(p.lexically_normal()); }

// The folder as the file system resolves it: links in the part that exists are followed, so a
// link cannot hide that two folders are one.
fs::path resolved(const fs::path& p)
{
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? normal(p) : withoutTrailingSlash(r);
}

bool isInside(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return true;
}

// The system's own trees: nothing in them is the service's to fill or empty.
bool inSystemTree(const fs::path& folder)
{
    auto part = folder.begin();
    if (part == folder.end() || *part != "/" || ++part == folder.end())
        return false;
    const std::string top = part->string();
    static constexpr std::array systemTrees{"bin", "boot", "dev", "etc", "proc", "sbin", "sys", "usr"};
    return top.starts_with("lib") || std::find(systemTrees.begin(), systemTrees.end(), top) != systemTrees.end();
}

// Folders that hold other people's things: they are never a folder of the service's own, though
// folders below them may be.
bool isSharedFolder(const fs::path& folder)
{
    static const std::array<fs::path, 7> shared{"/", "/home", "/root", "/run", "/tmp", "/var", "/var/lib"};
    return std::find(shared.begin(), shared.end(), folder) != shared.end() ||
           folder == resolved(Platform::inst().corvaneSystemConfigDir());
}

bool isForbidden(const fs::path& folder) { return inSystemTree(folder) || isSharedFolder(folder); }

} // namespace

std::string folderLayoutProblem(const Settings& s)
{
    const std::array<std::pair<const char*, fs::path>, 3> folders{
        {{"Incoming", s.incomingDir()}, {"Outgoing", s.outgoingDir()}, {"Backup", s.backupDir()}}};
    std::array<fs::path, 3> real;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& [name, folder] = folders[i];
        if (!folder.is_absolute())
            return std::string("The ") + name + " folder " + logQuoted(folder) + " must be an absolute path";
        real[i] = resolved(folder);
        if (real[i] == real[i].root_path())
            return std::string("The ") + name + " folder " + logQuoted(folder) + " must not be the root folder";
        // As written and as reached: a link must not lead into a forbidden folder.
        if (isForbidden(normal(folder)) || isForbidden(real[i]))
            return std::string("The ") + name + " folder " + logQuoted(folder) +
                   " is a system or shared folder, which the service never takes";
    }
    for (std::size_t i = 0; i < folders.size(); ++i)
        for (std::size_t j = 0; j < folders.size(); ++j)
            if (i != j && isInside(real[i], real[j]))
                return std::string("The ") + folders[i].first + " folder " + logQuoted(folders[i].second) +
                       " must not be the same as or inside the " + folders[j].first + " folder " +
                       logQuoted(folders[j].second);
    if (const fs::path& metrics = s.metricsFile(); !metrics.empty()) {
        if (!Settings::isMetricsFileName(metrics))
            return "The metrics file " + logQuoted(metrics) +
                   " (\"MetricsFile\") must be an absolute path ending in \".prom\"";
        const fs::path folder = normal(metrics).parent_path();
        if (inSystemTree(folder) || inSystemTree(resolved(folder)))
            return "The metrics file " + logQuoted(metrics) +
                   " (\"MetricsFile\") is in a system folder, which the "
                   "service never writes to";
    }
    return {};
}
