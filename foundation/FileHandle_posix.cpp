/*
 * Releases a held descriptor through close(), then holds the given one.
 */
#include "foundation/FileHandle.h"

#include <unistd.h>

void FileHandle::reset(Native native)
{
    if (m_native != NONE)
        ::close(static_cast<int>(m_native));
    m_native = native;
}
