/*
 * Checks a configuration's three folders and its metrics file against layout rules, and returns
 * the first problem as a message or an empty string. Each folder is judged both as written
 * (lexically normalised) and as resolved through the links that exist, so neither form may be a
 * system tree, a shared folder or the product folder. Resolution falls back to the lexical form
 * when weakly_canonical fails. Nesting is checked on the resolved forms, over every ordered pair
 * of folders.
 */
#include "service/config_check/FolderRules.h"

#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "service/config_check/SystemFolders.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace {

// "/a/b/" and "/a/b" are one folder.
fs::path withoutTrailingSlash(const fs::path& p) { return p.has_filename() ? p : p.parent_path(); }

// Normalising first removes "." and ".." without touching the disk; for example, "/a/./b/../c/"
// gives "/a/c".
fs::path normal(const fs::path& p) { return withoutTrailingSlash(p.lexically_normal()); }

// The folder as the file system resolves it: links in the part that exists are followed, so a
// link cannot hide that two folders are one.
fs::path resolved(const fs::path& p)
{
    // weakly_canonical follows links in the existing prefix and keeps the rest lexically, so a
    // folder that does not exist yet is still judged.
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? normal(p) : withoutTrailingSlash(r);
}

// Compares whole path elements, so "/data/in" is not inside "/data/i". A path counts as inside
// itself, which catches two equal folders. Both paths must lack a trailing slash, because that
// adds an empty final element.
bool isInside(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return true;
}

// Only the first element below the root counts. For example, "/usr/local/x" gives "usr", which
// matches. "lib*" matches "/lib64" and also "/library". A relative path or the root alone is never
// in a tree.
bool inSystemTree(const fs::path& folder)
{
    const fs::path below = folder.relative_path();
    if (!folder.has_root_directory() || below.empty())
        return false;
    const std::string top = below.begin()->string();
    return std::any_of(systemTreeNames().begin(), systemTreeNames().end(), [&](std::string_view tree) {
        return tree.ends_with('*') ? top.starts_with(tree.substr(0, tree.size() - 1)) : top == tree;
    });
}

// Only exact equality counts, so "/tmp/x" is not shared while "/tmp" is. The product's system
// config folder is compared in its resolved form.
bool isSharedFolder(const fs::path& folder)
{
    const std::span<const fs::path> shared = sharedFolders();
    return std::find(shared.begin(), shared.end(), folder) != shared.end() ||
           folder == resolved(ProductPaths::corvaneSystemConfigDir());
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
        // Checked on the resolved form, so a link that leads to "/" is refused as well.
        if (real[i] == real[i].root_path())
            return std::string("The ") + name + " folder " + logQuoted(folder) + " must not be the root folder";
        // As written and as reached: a link must not lead into a forbidden folder.
        if (isForbidden(normal(folder)) || isForbidden(real[i]))
            return std::string("The ") + name + " folder " + logQuoted(folder) +
                   " is a system or shared folder, which the service never takes";
    }
    // Both orders of each pair are tried, so Incoming inside Outgoing and Outgoing inside Incoming
    // are both refused. Equal folders are caught too, since isInside(a, a) is true.
    for (std::size_t i = 0; i < folders.size(); ++i)
        for (std::size_t j = 0; j < folders.size(); ++j)
            if (i != j && isInside(real[i], real[j]))
                return std::string("The ") + folders[i].first + " folder " + logQuoted(folders[i].second) +
                       " must not be the same as or inside the " + folders[j].first + " folder " +
                       logQuoted(folders[j].second);
    // An empty MetricsFile means no metrics file and skips these checks.
    if (const fs::path& metrics = s.metricsFile(); !metrics.empty()) {
        if (!Settings::isMetricsFileName(metrics))
            return "The metrics file " + logQuoted(metrics) +
                   " (\"MetricsFile\") must be an absolute path ending in \".prom\"";
        // Only system trees are refused here, not shared folders. A file such as "/var/lib/x.prom"
        // passes, because "var" is not a tree name.
        const fs::path folder = normal(metrics).parent_path();
        if (inSystemTree(folder) || inSystemTree(resolved(folder)))
            return "The metrics file " + logQuoted(metrics) +
                   " (\"MetricsFile\") is in a system folder, which the "
                   "service never writes to";
    }
    return {};
}
