// Copies and moves that never leave a half-made item behind.
#include "foundation/platform/FileMoves.h"

#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/ItemTree.h"
#include "foundation/platform/Text.h"

#include <system_error>

namespace fs = std::filesystem;

void FileMoves::chkCreateDirPerms(const fs::path& p) { fs::create_directories(p); }

namespace {

void logLeftOut(const fs::path& entry)
{
    Log::line(LogPriority::Warning) << "Item in folder is not a file of its own! Not copying " << logQuoted(entry);
}

} // namespace

void FileMoves::copy(const fs::path& from, const fs::path& to, const std::function<bool()>& goOn)
{
    copyItem(from, to, logLeftOut, goOn);
}

bool FileMoves::move(const fs::path& from, const fs::path& to, const std::function<bool()>& goOn,
                     std::error_code* failure)
{
    std::error_code ec;
    try {
        // Both folders are the service's own; the item is named only relative to them.
        DiskSteps::step("move the item");
        renameItem(from, to);
    } catch (const fs::filesystem_error& e) {
        ec = e.code();
    }
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        try {
            moveItemAcross(from, to, logLeftOut, goOn);
        } catch (const fs::filesystem_error& e) {
            ec = e.code();
        }
    }
    if (!ec)
        return true;
    Log::line(LogPriority::Warning) << "Attempt to move " << logQuoted(from) << " to " << logQuoted(to)
                                    << " failed! Cat: " << ec.category().name() << ". Ec: " << ec.category().name()
                                    << ":" << ec.value() << ". Msg: " << ec.message();
    if (failure)
        *failure = ec;
    return false;
}

bool FileMoves::lockAndMovePath(const fs::path& from, const fs::path& to, const std::function<bool()>& goOn,
                                std::error_code* failure)
{
    // A folder is released only when every file in it is: a writer still finishing one would
    // otherwise lose the rest of it to a half-sent copy.
    fs::path busy;
    if (const int err = tryExclusiveAccess(from, busy)) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "File in use: " << logQuoted(busy) << ". Err: " << err;
        return false;
    }
    std::error_code ec;
    const fs::file_status target = fs::symlink_status(to, ec); // a link there is taken as well
    return target.type() == fs::file_type::not_found && move(from, to, goOn, failure);
}
