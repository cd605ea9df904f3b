#include "foundation/encrypt/Base64.h"

#include "foundation/encrypt/ShaBlocks.h"

#include <array>
#include <cstring>

namespace base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for each 12-bit group, in the order they are stored.
constexpr auto PAIRS = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (unsigned v = 0; v < 4096; ++v)
        pairs[v] = {ALPHABET[v >> 6], ALPHABET[v & 63]};
    return pairs;
}();

// The value of a character already moved to its place in a group of four, or BAD for
// characters outside the alphabet ("=" included), so one test covers a whole group.
constexpr std::uint32_t BAD = 0x01000000;
using DecodeTable = std::array<std::uint32_t, 256>;
constexpr DecodeTable decodeTable(int shift)
{
    DecodeTable table{};
    table.fill(BAD);
    for (std::uint32_t v = 0; v < 64; ++v)
        table[static_cast<unsigned char>(ALPHABET[v])] = v << shift;
    return table;
}
constexpr DecodeTable D0 = decodeTable(18), D1 = decodeTable(12), D2 = decodeTable(6), D3 = decodeTable(0);

inline std::uint32_t group(const unsigned char* s) { return D0[s[0]] | D1[s[1]] | D2[s[2]] | D3[s[3]]; }

inline void put3(std::uint8_t* out, std::uint32_t bits)
{
    out[0] = static_cast<std::uint8_t>(bits >> 16);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits);
}

} // namespace

std::string encode(const void* bytes, std::size_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    if (length == TO_NUL)
        length = std::strlen(static_cast<const char*>(bytes));
    std::string text((length + 2) / 3 * 4, '\0');
    char* out = text.data();
    std::size_t i = 0;
    // Six bytes at a time through one 8-byte load, so the loop stops 8 bytes before the end.
    for (; i + 8 <= length; i += 6, out += 8) {
        const auto x = Encrypt::detail::loadBigEndian<std::uint64_t>(in + i);
        std::memcpy(out, PAIRS[x >> 52].data(), 2);
        std::memcpy(out + 2, PAIRS[(x >> 40) & 0xfff].data(), 2);
        std::memcpy(out + 4, PAIRS[(x >> 28) & 0xfff].data(), 2);
        std::memcpy(out + 6, PAIRS[(x >> 16) & 0xfff].data(), 2);
    }
    for (; i + 3 <= length; i += 3, out += 4) {
        const std::uint32_t x = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        std::memcpy(out, PAIRS[x >> 12].data(), 2);
        std::memcpy(out + 2, PAIRS[x & 0xfff].data(), 2);
    }
    if (const std::size_t rest = length - i) {
        const std::uint32_t x = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
        out[0] = ALPHABET[x >> 18];
        out[1] = ALPHABET[(x >> 12) & 63];
        out[2] = rest == 2 ? ALPHABET[(x >> 6) & 63] : '=';
        out[3] = '=';
    }
    return text;
}

MemBuffer<0> decode(const char* text, std::size_t length)
{
    if (length == TO_NUL)
        length = std::strlen(text);
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // Room for every group plus the slack of the 8-byte stores below.
    auto buffer = MemBuffer<0>::forOverwrite(length / 4 * 3 + 8);
    std::uint8_t* out = buffer.data();
    std::size_t i = 0;
    std::uint32_t bits = 0;
    int pending = 0; // characters of an unfinished group, gathered one by one
    while (i < length) {
        if (pending == 0) {
            // Clean stretches go eight characters at a time; anything unusual falls to the loop below.
            for (; i + 8 <= length; i += 8, out += 6) {
                const std::uint32_t high = group(in + i), low = group(in + i + 4);
                if ((high | low) & BAD)
                    break;
                Encrypt::detail::storeBigEndian(out, (std::uint64_t{high} << 40) | (std::uint64_t{low} << 16));
            }
            for (; i + 4 <= length; i += 4, out += 3) {
                const std::uint32_t x = group(in + i);
                if (x & BAD)
                    break;
                put3(out, x);
            }
            if (i == length)
                break;
        }
        const unsigned char c = in[i++];
        if (c == '=')
            break;
        const std::uint32_t v = D3[c];
        if (v & BAD)
            continue;
        bits = bits << 6 | v;
        if (++pending == 4) {
            put3(out, bits);
            out += 3;
            pending = 0;
        }
    }
    if (pending == 2) {
        *out++ = static_cast<std::uint8_t>(bits >> 4);
    } else if (pending == 3) {
        *out++ = static_cast<std::uint8_t>(bits >> 10);
        *out++ = static_cast<std::uint8_t>(bits >> 2);
    }
    buffer.resize(static_cast<std::uint64_t>(out - buffer.data()));
    return buffer;
}

} // namespace base64
