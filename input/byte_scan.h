// Stop-byte scans for the stream buffer's readers: find the first of up to
// three bytes (CR, LF and the field separator) in [p, end). Segments are
// mostly long runs of ordinary text between separators, so the scan looks at
// 16 bytes at a time with SSE2 (x86) or NEON (little-endian ARM64) where the
// target has it, and at 8 bytes at a time elsewhere; that portable scan gives
// the same result on either byte order. No scan reads a byte at or beyond
// end: the wide loads run only while a whole block lies before end, and the
// tail goes byte by byte.
//
// Pass the same byte twice (CR, LF, LF) to stop at two bytes only.
//
// Defining HL7READER_PORTABLE_SCAN makes FindStopByte the 8-byte scan on every
// target, to measure a vector scan against it.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define HL7READER_NEON_SCAN 1
#include <arm_neon.h>
#endif

namespace hl7 {

// Byte by byte; also the tail of the wide scans.
inline const unsigned char* FindStopByteScalar(const unsigned char* p, const unsigned char* end,
                                               unsigned char a, unsigned char b, unsigned char c) {
    for (; p < end; ++p) {
        const unsigned char byte = *p;
        if (byte == a || byte == b || byte == c) return p;
    }
    return end;
}

// Eight bytes at a time in a 64-bit word. A byte of the word equals a stop
// byte exactly when the same byte of (word ^ stop repeated) is zero, and
// (x - 0x01..01) & ~x & 0x80..80 is non-zero exactly when x has a zero byte.
// That only says whether the block holds a stop, so the block is then walked
// byte by byte, which also keeps the result independent of byte order.
inline const unsigned char* FindStopByteWords(const unsigned char* p, const unsigned char* end,
                                              unsigned char a, unsigned char b, unsigned char c) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const uint64_t wa = kOnes * a;
    const uint64_t wb = kOnes * b;
    const uint64_t wc = kOnes * c;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t xa = word ^ wa;
        const uint64_t xb = word ^ wb;
        const uint64_t xc = word ^ wc;
        const uint64_t zero = ((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb) | ((xc - kOnes) & ~xc);
        if ((zero & kHighBits) != 0) break;
        p += 8;
    }
    return FindStopByteScalar(p, end, a, b, c);
}

#if defined(__SSE2__)
// Sixteen bytes at a time: compare against each stop byte, merge, and take
// the lowest set bit of the byte mask.
inline const unsigned char* FindStopByteSse2(const unsigned char* p, const unsigned char* end,
                                             unsigned char a, unsigned char b, unsigned char c) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)),
                                          _mm_cmpeq_epi8(block, vc));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return FindStopByteScalar(p, end, a, b, c);
}
#endif

#if defined(HL7READER_NEON_SCAN)
// Sixteen bytes at a time: compare against each stop byte and merge, giving
// 0xFF in every lane that holds a stop. NEON has no byte mask instruction;
// shifting each 16-bit lane right by 4 and narrowing it to 8 bits keeps four
// bits of each byte, so the 64-bit result has a nibble of ones for every stop
// and four times the lowest stop's index in its trailing zero count. The
// lanes of that word are in memory order only on a little-endian target.
inline const unsigned char* FindStopByteNeon(const unsigned char* p, const unsigned char* end,
                                             unsigned char a, unsigned char b, unsigned char c) {
    const uint8x16_t va = vdupq_n_u8(a);
    const uint8x16_t vb = vdupq_n_u8(b);
    const uint8x16_t vc = vdupq_n_u8(c);
    while (end - p >= 16) {
        const uint8x16_t block = vld1q_u8(p);
        const uint8x16_t hits = vorrq_u8(vorrq_u8(vceqq_u8(block, va), vceqq_u8(block, vb)), vceqq_u8(block, vc));
        const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
        if (mask != 0) return p + (__builtin_ctzll(mask) >> 2);
        p += 16;
    }
    return FindStopByteScalar(p, end, a, b, c);
}
#endif

// The first byte in [p, end) equal to a, b or c; end when there is none.
inline const unsigned char* FindStopByte(const unsigned char* p, const unsigned char* end,
                                         unsigned char a, unsigned char b, unsigned char c) {
#if defined(HL7READER_PORTABLE_SCAN)
    return FindStopByteWords(p, end, a, b, c);
#elif defined(__SSE2__)
    return FindStopByteSse2(p, end, a, b, c);
#elif defined(HL7READER_NEON_SCAN)
    return FindStopByteNeon(p, end, a, b, c);
#else
    return FindStopByteWords(p, end, a, b, c);
#endif
}

inline unsigned char* FindStopByte(unsigned char* p, unsigned char* end, unsigned char a,
                                   unsigned char b, unsigned char c) {
    return const_cast<unsigned char*>(
        FindStopByte(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(end), a, b, c));
}

}  // namespace hl7
