// Which block functions the digests use: the accelerated ones where the CPU has them.
#include "foundation/encrypt/ShaBlocks.h"

#include <atomic>

namespace Encrypt::detail {

namespace {

std::atomic<ShaPath>& pathSlot()
{
    static std::atomic<ShaPath> slot{cpuHasShaExtensions() ? ShaPath::ShaExtensions : ShaPath::Portable};
    return slot;
}

} // namespace

ShaPath activeShaPath() { return pathSlot().load(std::memory_order_relaxed); }

bool selectShaPath(ShaPath path)
{
    if (path == ShaPath::ShaExtensions && !cpuHasShaExtensions())
        return false;
    pathSlot().store(path, std::memory_order_relaxed);
    return true;
}

Sha1BlockFn sha1Blocks()
{
    if (activeShaPath() == ShaPath::ShaExtensions)
        return sha1BlocksShaExt;
    return sha1BlocksPortable;
}

Sha256BlockFn sha256Blocks()
{
    if (activeShaPath() == ShaPath::ShaExtensions)
        return sha256BlocksShaExt;
    return sha256BlocksPortable;
}

} // namespace Encrypt::detail
