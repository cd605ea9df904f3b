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

// SHA-256 round constants (FIPS 180-4); aligned for the accelerated path's 16-byte loads.
alignas(16) inline constexpr std::uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

enum class ShaPath { Portable, ShaExtensions };

// The processor's own SHA instructions. The build picks the file that has them for the target
// processor; elsewhere the CPU never has them and these are the portable functions.
bool cpuHasShaExtensions();
void sha1BlocksShaExt(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
void sha256BlocksShaExt(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
ShaPath activeShaPath();
// Lets tests and benchmarks run either path; returns false (and changes nothing) when the CPU
// lacks the extensions. Not meant to be switched while digests are computed on other threads.
bool selectShaPath(ShaPath path);

Sha1BlockFn sha1Blocks();
Sha256BlockFn sha256Blocks();

template <class U> inline U loadBigEndian(const std::uint8_t* p)
{
    U value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little)
        value = sizeof value == 4 ? static_cast<U>(__builtin_bswap32(static_cast<std::uint32_t>(value)))
                                  : static_cast<U>(__builtin_bswap64(value));
    return value;
}

template <class U> inline void storeBigEndian(std::uint8_t* p, U value)
{
    if constexpr (std::endian::native == std::endian::little)
        value = sizeof value == 4 ? static_cast<U>(__builtin_bswap32(static_cast<std::uint32_t>(value)))
                                  : static_cast<U>(__builtin_bswap64(value));
    std::memcpy(p, &value, sizeof value);
}

} // namespace Encrypt::detail
