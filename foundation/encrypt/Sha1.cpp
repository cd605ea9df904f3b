#include "foundation/encrypt/Sha1.h"

#include "foundation/encrypt/ShaBlocks.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <memory>
#include <utility>

namespace Encrypt {

namespace detail {

namespace {

// One round t of 80, with the message schedule kept in a ring of 16 words. The callers rotate
// the roles of the five variables instead of moving their values.
template <int T>
inline void sha1Round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d, std::uint32_t& e,
                      std::uint32_t (&w)[16])
{
    if constexpr (T >= 16)
        w[T & 15] = std::rotl(w[(T + 13) & 15] ^ w[(T + 8) & 15] ^ w[(T + 2) & 15] ^ w[T & 15], 1);
    std::uint32_t f, k;
    if constexpr (T < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (T < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (T < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    e += std::rotl(a, 5) + f + k + w[T & 15];
    b = std::rotl(b, 30);
}

template <int... G>
inline void sha1Rounds(std::integer_sequence<int, G...>, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                       std::uint32_t& d, std::uint32_t& e, std::uint32_t (&w)[16])
{
    ((sha1Round<5 * G>(a, b, c, d, e, w), sha1Round<5 * G + 1>(e, a, b, c, d, w),
      sha1Round<5 * G + 2>(d, e, a, b, c, w), sha1Round<5 * G + 3>(c, d, e, a, b, w),
      sha1Round<5 * G + 4>(b, c, d, e, a, w)),
     ...);
}

} // namespace

void sha1BlocksPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks)
{
    for (; blocks; --blocks, data += 64) {
        std::uint32_t w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = loadBigEndian<std::uint32_t>(data + 4 * t);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        sha1Rounds(std::make_integer_sequence<int, 16>{}, a, b, c, d, e, w);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

} // namespace detail

namespace {

constexpr std::uint32_t SHA1_INIT[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
constexpr std::size_t FILE_BLOCK = 32'768;

} // namespace

sha1::sha1() { reset(); }

sha1::sha1(std::string_view text, bool more) : sha1()
{
    addData(text);
    if (!more)
        finalize();
}

void sha1::restart()
{
    std::copy(std::begin(SHA1_INIT), std::end(SHA1_INIT), m_h);
    m_bitsLow = m_bitsHigh = 0;
    m_finalized = false;
}

void sha1::reset()
{
    std::fill(std::begin(m_block), std::end(m_block), 0);
    std::fill(std::begin(m_digest), std::end(m_digest), 0);
    restart();
}

void sha1::addData(const void* bytes, std::size_t length)
{
    if (m_finalized)
        restart();
    if (length == 0)
        return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t used = (m_bitsLow >> 3) & 63;
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(m_bitsHigh) << 32 | m_bitsLow) + (static_cast<std::uint64_t>(length) << 3);
    m_bitsLow = static_cast<std::uint32_t>(bits);
    m_bitsHigh = static_cast<std::uint32_t>(bits >> 32);

    const auto blocks = detail::sha1Blocks();
    if (used) {
        const std::size_t take = std::min(64 - used, length);
        std::memcpy(m_block + used, p, take);
        p += take;
        length -= take;
        used += take;
        if (used < 64)
            return;
        blocks(m_h, m_block, 1);
    }
    if (length >= 64) {
        blocks(m_h, p, length / 64);
        p += length & ~std::size_t{63};
        length &= 63;
    }
    if (length)
        std::memcpy(m_block, p, length);
}

void sha1::addFileData(const std::filesystem::path& path)
{
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::uint64_t left = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    const auto buffer = std::make_unique_for_overwrite<char[]>(FILE_BLOCK);
    while (left) {
        const std::size_t chunk = left < FILE_BLOCK ? static_cast<std::size_t>(left) : FILE_BLOCK;
        in.read(buffer.get(), static_cast<std::streamsize>(chunk));
        addData(buffer.get(), chunk);
        left -= chunk;
    }
}

void sha1::finalize()
{
    if (m_finalized)
        return;
    const auto blocks = detail::sha1Blocks();
    std::size_t used = (m_bitsLow >> 3) & 63;
    m_block[used++] = 0x80;
    if (used > 56) {
        std::fill(m_block + used, m_block + 64, 0);
        blocks(m_h, m_block, 1);
        used = 0;
    }
    std::fill(m_block + used, m_block + 56, 0);
    detail::storeBigEndian(m_block + 56, m_bitsHigh);
    detail::storeBigEndian(m_block + 60, m_bitsLow);
    blocks(m_h, m_block, 1);
    for (int i = 0; i < 5; ++i)
        detail::storeBigEndian(m_digest + 4 * i, m_h[i]);
    // The message and chaining values are not left behind in the object.
    std::fill(std::begin(m_block), std::end(m_block), 0);
    std::fill(std::begin(m_h), std::end(m_h), 0);
    m_bitsLow = m_bitsHigh = 0;
    m_finalized = true;
}

std::string sha1::strValue(ReportType type) const
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(SHA1HASHSIZE * 3);
    for (const std::uint8_t byte : m_digest) {
        switch (type) {
        case REPORT_HEX:
            text += HEX[byte >> 4];
            text += HEX[byte & 15];
            break;
        case REPORT_DEC3:
            text += static_cast<char>('0' + byte / 100);
            text += static_cast<char>('0' + byte / 10 % 10);
            text += static_cast<char>('0' + byte % 10);
            break;
        default:
            text += std::to_string(byte);
            break;
        }
    }
    return text;
}

} // namespace Encrypt
