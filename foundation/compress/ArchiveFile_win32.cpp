/*
 * Backs ArchiveFile with one Win32 HANDLE: open() creates or opens the file, each positioned read
 * or write passes its offset in a fresh OVERLAPPED, and close() gives the handle up early so
 * CloseHandle's answer can be reported; Handle's destructor closes only what close() has not
 * taken.
 */
#include "foundation/compress/ArchiveFile.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace Compress {

namespace {
// ReadFile and WriteFile count in DWORD: larger transfers go in several calls.
constexpr std::size_t TRANSFER_CHUNK = 1u << 30;

// Splits a 64-bit offset into the low and high DWORDs of an OVERLAPPED; 0x100000010 gives Offset
// 0x10 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}
} // namespace

struct ArchiveFile::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle()
    {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
};

ArchiveFile::ArchiveFile(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}

ArchiveFile::~ArchiveFile() = default;

std::unique_ptr<ArchiveFile> ArchiveFile::open(const std::filesystem::path& path)
{
    auto handle = std::make_unique<Handle>();
    // Others may read the archive meanwhile, not change it. A folder does not open without
    // FILE_FLAG_BACKUP_SEMANTICS; a device or a pipe is no archive.
    handle->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // OPEN_ALWAYS makes a missing file empty; on either failure the Handle's destructor closes
    // whatever was opened.
    if (handle->file == INVALID_HANDLE_VALUE || GetFileType(handle->file) != FILE_TYPE_DISK)
        return nullptr;
    return std::unique_ptr<ArchiveFile>(new ArchiveFile(std::move(handle)));
}

bool ArchiveFile::size(std::uint64_t& bytes) const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_handle->file, &size))
        return false;
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

bool ArchiveFile::readAt(std::uint64_t offset, void* bytes, std::size_t length) const
{
    auto* into = static_cast<char*>(bytes);
    while (length) {
        OVERLAPPED position = at(offset);
        DWORD got = 0;
        // Each call moves at most TRANSFER_CHUNK bytes so the count fits a DWORD; a 3 GiB read
        // takes at least three calls. A count of zero means the file ended early.
        if (!ReadFile(m_handle->file, into, static_cast<DWORD>(std::min(length, TRANSFER_CHUNK)), &got, &position) ||
            got == 0)
            return false;
        into += got;
        offset += got;
        length -= got;
    }
    return true;
}

bool ArchiveFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length)
{
    const auto* from = static_cast<const char*>(bytes);
    while (length) {
        OVERLAPPED position = at(offset);
        DWORD put = 0;
        if (!WriteFile(m_handle->file, from, static_cast<DWORD>(std::min(length, TRANSFER_CHUNK)), &put, &position) ||
            put == 0)
            return false;
        from += put;
        offset += put;
        length -= put;
    }
    return true;
}

bool ArchiveFile::resize(std::uint64_t bytes)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
    // Sets the end of file by handle, cutting or extending it without using any file pointer.
    return SetFileInformationByHandle(m_handle->file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool ArchiveFile::close()
{
    // The handle is taken before closing so the destructor never closes it a second time, whatever
    // CloseHandle answers.
    const HANDLE file = std::exchange(m_handle->file, INVALID_HANDLE_VALUE);
    return CloseHandle(file) != 0;
}

} // namespace Compress
