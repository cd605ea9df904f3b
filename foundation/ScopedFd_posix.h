#pragma once
// For POSIX implementation files only: portable code holds a FileHandle and never sees the
// descriptor in it.

#include "foundation/FileHandle.h"

// The descriptor a handle holds; -1 for none.
inline int descriptorOf(const FileHandle& handle) { return static_cast<int>(handle.native()); }

// A FileHandle seen as the descriptor it owns.
class ScopedFd : public FileHandle {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : FileHandle(fd) {}

    int get() const { return descriptorOf(*this); }
    int release() { return static_cast<int>(FileHandle::release()); }
};
