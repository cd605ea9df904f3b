#pragma once
// What the crypto tests share: a log reader and deterministic test bytes.

#include <cstdint>
#include <string>

namespace enctest {

// The log text written after the mark was taken.
class LogMark {
public:
    LogMark();
    std::string text() const;

private:
    std::uintmax_t m_offset;
};

// Bytes of every value, the same for the same size and seed.
std::string testBytes(std::size_t size, std::uint32_t seed = 1);

} // namespace enctest
