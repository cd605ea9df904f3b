#pragma once
// For POSIX implementation files only: portable code never sees a descriptor.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Owns one file descriptor and closes it when it goes; -1 means "none".
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(ScopedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Deeper trees than this are left for a person to look at rather than using up descriptors.
constexpr int MAX_TREE_DEPTH = 128;

// The names in the folder open at `dirFd`, without "." and ".."; `ec` set when it cannot be read.
std::vector<std::string> entryNames(int dirFd, std::error_code& ec);

// Removes everything inside the folder open at `dirFd`, through descriptors and never through a
// link; goes on past failures, `ec` holds the first. Returns how many entries went.
std::uintmax_t removeEntriesInsideAt(int dirFd, std::error_code& ec);
// Removes the entry `name` of the folder open at `dirFd` as removeEntriesInsideAt does, a folder
// with all it holds; a link is removed itself. A missing entry is no failure.
std::uintmax_t removeEntryAt(int dirFd, const std::string& name, std::error_code& ec);
