/*
 * Releases a held HANDLE through CloseHandle, then holds the given one.
 */
#include "foundation/FileHandle.h"

#include <windows.h>

void FileHandle::reset(Native native)
{
    if (m_native != NONE)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_native));
    m_native = native;
}
