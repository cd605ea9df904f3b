// Processors without SHA instructions of their own: the portable block functions do all.
#include "foundation/encrypt/ShaBlocks.h"

namespace Encrypt::detail {

bool cpuHasShaExtensions() { return false; }

void sha1BlocksShaExt(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks)
{
    sha1BlocksPortable(state, data, blocks);
}

void sha256BlocksShaExt(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    sha256BlocksPortable(state, data, blocks);
}

} // namespace Encrypt::detail
