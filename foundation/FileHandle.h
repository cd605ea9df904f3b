#pragma once

#include <cstdint>
#include <utility>

// Owns one open file, folder or socket of the operating system and closes it when it goes: a
// descriptor on POSIX, a HANDLE on Windows. Portable code only holds and moves it; platform code
// reaches what it holds through its own header (ScopedFd_posix.h).
class FileHandle {
public:
    // Wide enough for a descriptor and a HANDLE; NONE (-1) is "none" to both.
    using Native = std::intptr_t;
    static constexpr Native NONE = -1;

    FileHandle() = default;
    explicit FileHandle(Native native) : m_native(native) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : m_native(std::exchange(other.m_native, NONE)) {}
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_native, NONE));
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    explicit operator bool() const { return m_native != NONE; }
    Native native() const { return m_native; }
    Native release() { return std::exchange(m_native, NONE); }
    // Closes what it holds, if anything, and holds `native` instead.
    void reset(Native native = NONE);

private:
    Native m_native = NONE;
};
