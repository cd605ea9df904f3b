#pragma once
// Byte layout shared by both ends: one tag byte, then little-endian 64-bit lengths before texts.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Ipc::Wire {

constexpr std::size_t TAG_BYTE_SZ = 1;
constexpr std::size_t SIZE_BYTE_SZ = 8;
constexpr std::uint64_t MAX_JSON_REQ_SZ = 10'485'760;     // 10 MiB
constexpr std::uint64_t MAX_JSON_RESP_SZ = 1'073'741'824; // 1 GiB
// How far a JSON answer may nest and how many values it may hold (json::Limits; a request is held
// to json::PEER_TEXT_LIMITS): answers may list many uploads.
constexpr std::size_t MAX_JSON_RESP_DEPTH = 64;
constexpr std::size_t MAX_JSON_RESP_VALUES = 16'777'216;
// A declared length allocates nothing by itself: texts are read in pieces of this size at most.
constexpr std::size_t READ_PIECE_SZ = 256 * 1024;

using LenBytes = std::array<unsigned char, SIZE_BYTE_SZ>;

inline LenBytes encodeLen(std::uint64_t n)
{
    LenBytes b{};
    for (std::size_t i = 0; i < SIZE_BYTE_SZ; ++i)
        b[i] = static_cast<unsigned char>(n >> (8 * i));
    return b;
}

inline std::uint64_t decodeLen(const LenBytes& b)
{
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < SIZE_BYTE_SZ; ++i)
        n |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return n;
}

} // namespace Ipc::Wire
