#pragma once
// Block functions behind sha1 and the SHA-2 digests. The SHA-1 and SHA-256 block functions
// come in a portable form and, on x86 CPUs with the SHA extensions, an accelerated one; the
// accelerated one is chosen at start-up when the CPU has it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Encrypt::detail {

// Each consumes `blocks` whole 64-byte blocks into the chaining values.
using Sha1BlockFn = void (*)(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
using Sha256BlockFn = void (*)(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

void sha1BlocksPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
void sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

enum class ShaPath { Portable, ShaExtensions };

bool cpuHasShaExtensions();
ShaPath activeShaPath();
// Lets tests and benchmarks run either path; returns false (and changes nothing) when the CPU
// lacks the extensions. Not meant to be switched while digests are computed on other threads.
bool selectShaPath(ShaPath path);

Sha1BlockFn sha1Blocks();
Sha256BlockFn sha256Blocks();

template <class U>
inline U loadBigEndian(const std::uint8_t* p) {
    U value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little)
        value = sizeof value == 4 ? static_cast<U>(__builtin_bswap32(static_cast<std::uint32_t>(value)))
                                  : static_cast<U>(__builtin_bswap64(value));
    return value;
}

template <class U>
inline void storeBigEndian(std::uint8_t* p, U value) {
    if constexpr (std::endian::native == std::endian::little)
        value = sizeof value == 4 ? static_cast<U>(__builtin_bswap32(static_cast<std::uint32_t>(value)))
                                  : static_cast<U>(__builtin_bswap64(value));
    std::memcpy(p, &value, sizeof value);
}

} // namespace Encrypt::detail
