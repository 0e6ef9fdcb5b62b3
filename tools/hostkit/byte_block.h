// The host side's byte-block primitives, in one place: runs of plain bytes
// found 16 at a time (SSE2) or 8 at a time (a word of eight elsewhere),
// short names compared and copied as words or blocks that may overlap.
// Tools may not include the module's own primitives, so they have these.
// What the run scan buys is in docs/benchmarks.md (section 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#  include <emmintrin.h>
#  define HL7HOST_BYTE_BLOCK_SSE2 1
#endif

// The block checks are a few instructions each, fewer than a call: they
// are kept inline wherever a format asks for them.
#if defined(__GNUC__) || defined(__clang__)
#  define HL7HOST_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#  define HL7HOST_ALWAYS_INLINE inline
#endif

namespace hl7host {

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

#if defined(HL7HOST_BYTE_BLOCK_SSE2)
// A bit for each of the 16 bytes at p that is not plain.
template <char... Specials>
HL7HOST_ALWAYS_INLINE unsigned OtherBytes16(const char* p) {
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
#if defined(HL7HOST_BYTE_BLOCK_SSE2)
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
HL7HOST_ALWAYS_INLINE size_t PlainRunPadded(const char* bytes, size_t size) {
#if defined(HL7HOST_BYTE_BLOCK_SSE2)
    if (size < 32) {
        unsigned other = detail::OtherBytes16<Specials...>(bytes);
        if (size > 16) other |= detail::OtherBytes16<Specials...>(bytes + 16) << 16;
        other &= (1u << size) - 1;
        return other != 0 ? detail::LowestBit(other) : size;
    }
#endif
    return PlainRun<Specials...>(bytes, size);
}


// Whether the size bytes at a and b are the same. Element names are short:
// a word or two compared in place costs less than a call.
inline bool SameBytes(const char* a, const char* b, size_t size) {
    if (size >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + size - 8, 8);
        std::memcpy(&y, b + size - 8, 8);
        return x == y;
    }
    if (size >= 4) {
        uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + size - 4, 4);
        std::memcpy(&v, b + size - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}


// Copies size bytes to to and returns the end of the copy. Names and most
// texts are short: two words or blocks that may overlap copy them in place,
// where a call would cost more than the copy.
inline char* CopyBytes(char* to, const char* from, size_t size) {
    if (size >= 8 && size <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + size - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4 && size < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + size - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + size - 4, &tail, 4);
    } else if (size < 4) {
        for (size_t i = 0; i < size; ++i) to[i] = from[i];
    } else if (size <= 32) {
        char head[16], tail[16];
        std::memcpy(head, from, 16);
        std::memcpy(tail, from + size - 16, 16);
        std::memcpy(to, head, 16);
        std::memcpy(to + size - 16, tail, 16);
    } else {
        std::memcpy(to, from, size);
    }
    return to + size;
}

// CopyBytes for bytes followed by at least 15 more readable ones (a name or
// text in a buffer padded for it, see kReadPadding), into room of at least
// 16 bytes and of size: up to 32 bytes go as one or two blocks of 16,
// whatever their count, with no call and no branch on it.
inline char* CopyPadded(char* to, const char* from, size_t size) {
    if (size > 32) return CopyBytes(to, from, size);
    if (size != 0) {
        char block[16];
        std::memcpy(block, from, 16);
        std::memcpy(to, block, 16);
        if (size > 16) {
            std::memcpy(block, from + size - 16, 16);
            std::memcpy(to + size - 16, block, 16);
        }
    }
    return to + size;
}

// The first byte in [p, end) equal to a, b or c; end when there is none.
// Sixteen bytes at a time with SSE2, byte by byte elsewhere (the benchmark
// floor's line and field scan).
inline const uint8_t* FindAnyOf(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t c) {
#if defined(HL7HOST_BYTE_BLOCK_SSE2)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)),
                                         _mm_cmpeq_epi8(block, vc));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return p + detail::LowestBit(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == a || *p == b || *p == c) return p;
    }
    return end;
}

}  // namespace hl7host
