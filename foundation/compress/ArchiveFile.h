#pragma once
// What the zip writer needs of the system: an archive file written at given offsets, and the
// local calendar time that zip entries carry.

#include "foundation/NoCopy.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace Compress {

// An archive open for reading and writing. Every call answers false when the system refuses it;
// the caller names what failed.
class ArchiveFile : NoCopyAssignMove {
public:
    // Opens the file at `path`, creating it (empty) when missing; null when it cannot.
    static std::unique_ptr<ArchiveFile> open(const std::filesystem::path& path);
    ~ArchiveFile();

    bool size(std::uint64_t& bytes) const;
    // Exactly `length` bytes from `offset`, else false.
    bool readAt(std::uint64_t offset, void* bytes, std::size_t length) const;
    // All `length` bytes at `offset`, else false.
    bool writeAt(std::uint64_t offset, const void* bytes, std::size_t length);
    // Cuts or grows the file to `bytes`.
    bool resize(std::uint64_t bytes);
    // Closes the file, answering whether everything written reached it.
    bool close();

private:
    struct Handle;
    explicit ArchiveFile(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

} // namespace Compress
