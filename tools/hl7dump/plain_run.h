// Runs of bytes that a format writes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#  include <emmintrin.h>
#  define HL7DUMP_PLAIN_RUN_SSE2 1
#endif

// The block checks are a few instructions each, fewer than a call: they
// are kept inline wherever a format asks for them.
#if defined(__GNUC__) || defined(__clang__)
#  define HL7DUMP_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#  define HL7DUMP_ALWAYS_INLINE inline
#endif

namespace hl7dump {

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Nonzero when some byte of word equals c.
constexpr uint64_t HasByte(uint64_t word, char c) {
    const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHigh;
}

// The high bit of each byte of word that is not plain. Borrows and carries
// only run upwards from a byte that is itself not plain, so the lowest set
// bit marks the first such byte exactly.
template <char... Specials>
uint64_t OtherBytes(uint64_t word) {
    uint64_t other = (word - kOnes * 0x20) & ~word & kHigh;  // a byte below 0x20
    other |= ((word + kOnes) | word) & kHigh;                // a byte of 0x7F or above
    ((other |= HasByte(word, Specials)), ...);
    return other;
}

inline unsigned LowestBit(uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(bits));
#else
    unsigned n = 0;
    while ((bits & 1) == 0) {
        bits >>= 1;
        ++n;
    }
    return n;
#endif
}

// A word of bytes at p, little end first whatever the host's byte order.
inline uint64_t LoadWord(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The first byte of the 8..16 bytes at p that is not plain, or size. Two
// words that may overlap cover them: bytes of the overlap are plain when
// the first word had none.
template <char... Specials>
size_t PlainRunShort(const char* bytes, size_t size) {
    if (size >= 8) {
        uint64_t other = OtherBytes<Specials...>(LoadWord(bytes));
        if (other != 0) return LowestBit(other) / 8;
        other = OtherBytes<Specials...>(LoadWord(bytes + size - 8));
        return other != 0 ? size - 8 + LowestBit(other) / 8 : size;
    }
    size_t i = 0;
    while (i < size) {
        const char c = bytes[i];
        if (c < 0x20 || c >= 0x7F || ((c == Specials) || ...)) break;
        ++i;
    }
    return i;
}

#if defined(HL7DUMP_PLAIN_RUN_SSE2)
// A bit for each of the 16 bytes at p that is not plain.
template <char... Specials>
HL7DUMP_ALWAYS_INLINE unsigned OtherBytes16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed bytes: printable ASCII is above 0x1F and below 0x7F; bytes of
    // 0x80 and above are negative.
    __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    ((plain = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(Specials)), plain)), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(plain)) ^ 0xFFFFu;
}
#endif

}  // namespace detail

// The length of the run at the start of bytes of printable ASCII (0x20 to
// 0x7E) that holds none of Specials: bytes that decode to themselves in
// every character set and that the format needs not escape. Sixteen bytes
// are checked at a time (eight where SSE2 is missing); a last piece shorter
// than that is read as one block that overlaps the bytes already checked,
// so no byte outside the run is touched.
template <char... Specials>
size_t PlainRun(const char* bytes, size_t size) {
#if defined(HL7DUMP_PLAIN_RUN_SSE2)
    if (size < 16) return detail::PlainRunShort<Specials...>(bytes, size);
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const unsigned other = detail::OtherBytes16<Specials...>(bytes + i);
        if (other != 0) return i + detail::LowestBit(other);
    }
    if (i == size) return size;
    const unsigned other = detail::OtherBytes16<Specials...>(bytes + size - 16);
    return other != 0 ? size - 16 + detail::LowestBit(other) : size;
#else
    if (size <= 16) return detail::PlainRunShort<Specials...>(bytes, size);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t other = detail::OtherBytes<Specials...>(detail::LoadWord(bytes + i));
        if (other != 0) return i + detail::LowestBit(other) / 8;
    }
    if (i == size) return size;
    const uint64_t other = detail::OtherBytes<Specials...>(detail::LoadWord(bytes + size - 8));
    return other != 0 ? size - 8 + detail::LowestBit(other) / 8 : size;
#endif
}

// Bytes that PlainRunPadded may read past the end of the run it is given.
constexpr size_t kReadPadding = 16;

// PlainRun for bytes followed by at least kReadPadding - 1 more readable
// bytes (in a buffer padded for it): a run shorter than two blocks, the
// usual name or text, is checked with one or two block reads, whatever
// follows it.
template <char... Specials>
HL7DUMP_ALWAYS_INLINE size_t PlainRunPadded(const char* bytes, size_t size) {
#if defined(HL7DUMP_PLAIN_RUN_SSE2)
    if (size < 32) {
        unsigned other = detail::OtherBytes16<Specials...>(bytes);
        if (size > 16) other |= detail::OtherBytes16<Specials...>(bytes + 16) << 16;
        other &= (1u << size) - 1;
        return other != 0 ? detail::LowestBit(other) : size;
    }
#endif
    return PlainRun<Specials...>(bytes, size);
}

}  // namespace hl7dump
