#include "service/config_check/FolderRules.h"

#include "foundation/platform/Platform.h"

#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The folder as the file system resolves it: links in the part that exists are followed, so a
// link cannot hide that two folders are one.
fs::path resolved(const fs::path& p)
{
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec)
        r = p.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    return r.has_filename() ? r : r.parent_path();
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

} // namespace

std::string folderLayoutProblem(const Settings& s)
{
    const std::array<std::pair<const char*, fs::path>, 3> folders{
        {{"Incoming", s.incomingDir()}, {"Outgoing", s.outgoingDir()}, {"Backup", s.backupDir()}}};
    std::array<fs::path, 3> real;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& [name, folder] = folders[i];
        if (!folder.is_absolute())
            return std::string("The ") + name + " folder " + quoted(folder) + " must be an absolute path";
        real[i] = resolved(folder);
        if (real[i] == real[i].root_path())
            return std::string("The ") + name + " folder " + quoted(folder) + " must not be the root folder";
    }
    for (std::size_t i = 0; i < folders.size(); ++i)
        for (std::size_t j = 0; j < folders.size(); ++j)
            if (i != j && isInside(real[i], real[j]))
                return std::string("The ") + folders[i].first + " folder " + quoted(folders[i].second) +
                       " must not be the same as or inside the " + folders[j].first + " folder " +
                       quoted(folders[j].second);
    return {};
}
