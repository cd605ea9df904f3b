#include "service/monitor/DirMonitor.h"

namespace fs = std::filesystem;

bool isIgnorable(const fs::path& path)
{
    if (path.filename().string().starts_with('.'))
        return true;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A link would make us upload whatever it points at; pipes and devices never end.
    return ec || (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory);
}
