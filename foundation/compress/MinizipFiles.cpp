#include "foundation/compress/MinizipFiles.h"

namespace Compress {

namespace {
// Filled when the library is loaded, before any thread can open an archive.
const zlib_filefunc64_def g_files = [] {
    zlib_filefunc64_def files{};
    fill_fopen64_filefunc(&files);
    return files;
}();
} // namespace

zlib_filefunc64_def* minizipFiles()
{
    // minizip takes the table by non-const pointer but only reads it.
    return const_cast<zlib_filefunc64_def*>(&g_files);
}

} // namespace Compress
