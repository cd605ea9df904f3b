#include "foundation/platform/DiskEntries.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

std::error_code outcome(int result)
{
    return result == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

} // namespace

std::error_code makePrivateFolder(const std::filesystem::path& folder)
{
    return outcome(::mkdir(folder.c_str(), S_IRWXU));
}

std::error_code renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return outcome(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}
