// The SHA extensions of x86 CPUs. This file is built only for x86 processors.
#include "foundation/encrypt/ShaBlocks.h"

#include <cpuid.h>
#include <immintrin.h>
#include <utility>

namespace Encrypt::detail {

// Compiled for the SHA extensions on their own, so the rest of the library needs no special
// flags; these run only after the CPU check below.
#define CVZ_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define CVZ_SHA_INLINE CVZ_SHA_TARGET __attribute__((always_inline)) inline

namespace {

// Four SHA-1 rounds per group; the message words of group G+1 are finished while group G runs.
template <int G> CVZ_SHA_INLINE void sha1Group(__m128i& abcd, __m128i& prevAbcd, __m128i& e0, __m128i (&m)[4])
{
    __m128i e;
    if constexpr (G == 0)
        e = _mm_add_epi32(e0, m[0]);
    else
        e = _mm_sha1nexte_epu32(prevAbcd, m[G % 4]);
    prevAbcd = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
    if constexpr (G >= 1 && G <= 16)
        m[(G - 1) % 4] = _mm_sha1msg1_epu32(m[(G - 1) % 4], m[G % 4]);
    if constexpr (G >= 2 && G <= 17)
        m[(G - 2) % 4] = _mm_xor_si128(m[(G - 2) % 4], m[G % 4]);
    if constexpr (G >= 3 && G <= 18)
        m[(G - 3) % 4] = _mm_sha1msg2_epu32(m[(G - 3) % 4], m[G % 4]);
}

template <int... G>
CVZ_SHA_INLINE void sha1Groups(std::integer_sequence<int, G...>, __m128i& abcd, __m128i& prevAbcd, __m128i& e0,
                               __m128i (&m)[4])
{
    (sha1Group<G>(abcd, prevAbcd, e0, m), ...);
}

CVZ_SHA_TARGET void sha1BlocksNi(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks)
{
    // The instructions want the first word in the highest lane: reverse all 16 bytes.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks; --blocks, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
        __m128i prevAbcd;
        sha1Groups(std::make_integer_sequence<int, 20>{}, abcd, prevAbcd, e0, m);
        e0 = _mm_sha1nexte_epu32(prevAbcd, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Four SHA-256 rounds per group (two instructions of two rounds each); the schedule finishes the
// words of group G+1 and starts those of group G+3.
template <int G> CVZ_SHA_INLINE void sha256Group(__m128i& abef, __m128i& cdgh, __m128i (&m)[4])
{
    __m128i wk = _mm_add_epi32(m[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    if constexpr (G >= 3 && G <= 14) {
        const __m128i carried = _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4);
        m[(G + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(G + 1) % 4], carried), m[G % 4]);
    }
    if constexpr (G >= 1 && G <= 12)
        m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], m[G % 4]);
}

template <int... G>
CVZ_SHA_INLINE void sha256Groups(std::integer_sequence<int, G...>, __m128i& abef, __m128i& cdgh, __m128i (&m)[4])
{
    (sha256Group<G>(abef, cdgh, m), ...);
}

CVZ_SHA_TARGET void sha256BlocksNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    const __m128i swapWords = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as the lane pairs ABEF and CDGH.
    const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks; --blocks, data += 64) {
        const __m128i abefSave = abef;
        const __m128i cdghSave = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swapWords);
        sha256Groups(std::make_integer_sequence<int, 16>{}, abef, cdgh, m);
        abef = _mm_add_epi32(abef, abefSave);
        cdgh = _mm_add_epi32(cdgh, cdghSave);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace

// The target-specific code stays behind plain functions, so callers need no special flags.
void sha1BlocksShaExt(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks)
{
    sha1BlocksNi(state, data, blocks);
}

void sha256BlocksShaExt(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks)
{
    sha256BlocksNi(state, data, blocks);
}

bool cpuHasShaExtensions()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = ecx & bit_SSSE3;
    const bool sse41 = ecx & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return ssse3 && sse41 && (ebx & bit_SHA);
}

} // namespace Encrypt::detail
