#pragma once

#include <ioapi.h>

namespace Compress {

// minizip's 64-bit file functions, so that archives and entries may pass 4 GiB.
zlib_filefunc64_def* minizipFiles();

} // namespace Compress
