#include "tests/support/TestFiles.h"

#include <windows.h>

#include <system_error>

namespace cvtest {

// std::filesystem of MinGW makes no links; the system does, without privileges in developer mode.
bool makeFileLink(const fs::path& target, const fs::path& link)
{
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        throw fs::filesystem_error("cannot make a link", link, target,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return fs::is_symlink(fs::symlink_status(link));
}

} // namespace cvtest
