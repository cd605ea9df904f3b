#include "tests/support/TestFiles.h"

namespace cvtest {

bool makeFileLink(const fs::path& target, const fs::path& link)
{
    fs::create_symlink(target, link);
    return true;
}

} // namespace cvtest
