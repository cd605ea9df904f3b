#include "foundation/encrypt/Sha2.h"

#include "foundation/encrypt/ShaBlocks.h"

#include <bit>
#include <utility>

namespace Encrypt {

namespace {

constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// What tells SHA-256 and SHA-512 apart: word size, round count, constants and rotation counts.
struct Sha256Traits {
    using Word = std::uint32_t;
    static constexpr int ROUNDS = 64;
    static constexpr const Word* K = detail::K256;
    static Word bigSigma0(Word x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
    static Word bigSigma1(Word x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
    static Word sigma0(Word x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
    static Word sigma1(Word x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
};

struct Sha512Traits {
    using Word = std::uint64_t;
    static constexpr int ROUNDS = 80;
    static constexpr const Word* K = K512;
    static Word bigSigma0(Word x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
    static Word bigSigma1(Word x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
    static Word sigma0(Word x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
    static Word sigma1(Word x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
};

// One round t, with the message schedule in a ring of 16 words. The callers rotate the roles of
// the eight variables instead of moving their values.
template <class Tr, int T, class Word = typename Tr::Word>
inline void sha2Round(Word a, Word b, Word c, Word& d, Word e, Word f, Word g, Word& h, Word (&w)[16])
{
    if constexpr (T >= 16)
        w[T & 15] += Tr::sigma1(w[(T - 2) & 15]) + w[(T - 7) & 15] + Tr::sigma0(w[(T - 15) & 15]);
    const Word t1 = h + Tr::bigSigma1(e) + (g ^ (e & (f ^ g))) + Tr::K[T] + w[T & 15];
    const Word t2 = Tr::bigSigma0(a) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

template <class Tr, int... G, class Word = typename Tr::Word>
inline void sha2Rounds(std::integer_sequence<int, G...>, Word& a, Word& b, Word& c, Word& d, Word& e, Word& f, Word& g,
                       Word& h, Word (&w)[16])
{
    ((sha2Round<Tr, 8 * G>(a, b, c, d, e, f, g, h, w), sha2Round<Tr, 8 * G + 1>(h, a, b, c, d, e, f, g, w),
      sha2Round<Tr, 8 * G + 2>(g, h, a, b, c, d, e, f, w), sha2Round<Tr, 8 * G + 3>(f, g, h, a, b, c, d, e, w),
      sha2Round<Tr, 8 * G + 4>(e, f, g, h, a, b, c, d, w), sha2Round<Tr, 8 * G + 5>(d, e, f, g, h, a, b, c, w),
      sha2Round<Tr, 8 * G + 6>(c, d, e, f, g, h, a, b, w), sha2Round<Tr, 8 * G + 7>(b, c, d, e, f, g, h, a, w)),
     ...);
}

template <class Tr, class Word = typename Tr::Word>
void sha2Blocks(Word state[8], const std::uint8_t* data, std::size_t blocks)
{
    for (; blocks; --blocks, data += 16 * sizeof(Word)) {
        Word w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = detail::loadBigEndian<Word>(data + sizeof(Word) * t);
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        sha2Rounds<Tr>(std::make_integer_sequence<int, Tr::ROUNDS / 8>{}, a, b, c, d, e, f, g, h, w);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

void sha512Blocks(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    sha2Blocks<Sha512Traits>(state, data, blocks);
}

// Pads the message and runs it through the blocks; returns the first digestBytes of the state.
template <class Word, class BlockFn>
std::string digestHex(Word state[8], BlockFn blocks, std::string_view text, std::size_t digestBytes)
{
    constexpr std::size_t BLOCK = 16 * sizeof(Word);
    constexpr std::size_t LENGTH_FIELD = 2 * sizeof(Word);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    blocks(state, bytes, size / BLOCK);

    std::uint8_t tail[2 * BLOCK] = {};
    const std::size_t rest = size % BLOCK;
    std::memcpy(tail, bytes + size - rest, rest);
    tail[rest] = 0x80;
    const std::size_t tailSize = rest + 1 + LENGTH_FIELD <= BLOCK ? BLOCK : 2 * BLOCK;
    detail::storeBigEndian(tail + tailSize - 8, static_cast<std::uint64_t>(size) << 3);
    if constexpr (LENGTH_FIELD == 16)
        detail::storeBigEndian(tail + tailSize - 16, static_cast<std::uint64_t>(size) >> 61);
    blocks(state, tail, tailSize / BLOCK);

    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex(2 * digestBytes, '\0');
    for (std::size_t i = 0; i < digestBytes; ++i) {
        const auto byte =
            static_cast<std::uint8_t>(state[i / sizeof(Word)] >> (8 * (sizeof(Word) - 1 - i % sizeof(Word))));
        hex[2 * i] = HEX[byte >> 4];
        hex[2 * i + 1] = HEX[byte & 15];
    }
    return hex;
}

} // namespace

namespace detail {

void sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    sha2Blocks<Sha256Traits>(state, data, blocks);
}

} // namespace detail

std::string sha224(std::string_view text)
{
    std::uint32_t state[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    return digestHex(state, detail::sha256Blocks(), text, 28);
}

std::string sha256(std::string_view text)
{
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    return digestHex(state, detail::sha256Blocks(), text, 32);
}

std::string sha384(std::string_view text)
{
    std::uint64_t state[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                              0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    return digestHex(state, sha512Blocks, text, 48);
}

std::string sha512(std::string_view text)
{
    std::uint64_t state[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                              0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    return digestHex(state, sha512Blocks, text, 64);
}

} // namespace Encrypt
