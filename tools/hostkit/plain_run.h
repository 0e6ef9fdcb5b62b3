// The host side's byte primitives, on the module's byte blocks
// (base/byte_block.h: 16 bytes at a time with SSE2 or NEON, a word of eight
// elsewhere): runs of plain bytes, short names compared and copied as words
// or blocks that may overlap, and the scan for any of three bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_block.h"

// The block checks are a few instructions each, fewer than a call: they
// are kept inline wherever a format asks for them.
#if defined(__GNUC__) || defined(__clang__)
#  define HOSTKIT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#  define HOSTKIT_ALWAYS_INLINE inline
#endif

namespace hostkit {

namespace detail {

// The lanes of the block at p that are not plain: below 0x20, 0x7F and
// above, or one of Specials.
template <typename B, char... Specials>
HOSTKIT_ALWAYS_INLINE typename B::Mask OtherLanes(const char* p) {
    const typename B::Bytes bytes = B::Load(p);
    typename B::Lanes plain = B::Printable(bytes);
    ((plain = B::AndNot(B::Equal(bytes, B::Splat(static_cast<unsigned char>(Specials))), plain)), ...);
    return B::ToMask(B::AndNot(plain, B::Equal(bytes, bytes)));
}

// The first byte of the kBlockSize .. 2 x kBlockSize bytes at p that is not
// plain, or size: two blocks that may overlap cover them, and bytes of the
// overlap are plain when the first block had none.
template <typename B, char... Specials>
HOSTKIT_ALWAYS_INLINE size_t PlainRunOfTwoBlocks(const char* bytes, size_t size) {
    typename B::Mask other = OtherLanes<B, Specials...>(bytes);
    if (other != 0) return B::FirstLane(other);
    other = OtherLanes<B, Specials...>(bytes + size - B::kBlockSize);
    return other != 0 ? size - B::kBlockSize + B::FirstLane(other) : size;
}

// PlainRun below a block: the portable path's word of eight for 8 bytes
// and more when the block is wider, else byte by byte.
template <char... Specials>
size_t PlainRunShort(const char* bytes, size_t size) {
    if (hl7::Block::kBlockSize > hl7::PortableBlock::kBlockSize && size >= hl7::PortableBlock::kBlockSize) {
        return PlainRunOfTwoBlocks<hl7::PortableBlock, Specials...>(bytes, size);
    }
    size_t i = 0;
    while (i < size) {
        const char c = bytes[i];
        if (c < 0x20 || c >= 0x7F || ((c == Specials) || ...)) break;
        ++i;
    }
    return i;
}

}  // namespace detail

// The length of the run at the start of bytes of printable ASCII (0x20 to
// 0x7E) that holds none of Specials: bytes that decode to themselves in
// every character set and that the format needs not escape. A block is
// checked at a time; a last piece shorter than that is read as one block
// that overlaps the bytes already checked, so no byte outside the run is
// touched.
template <char... Specials>
size_t PlainRun(const char* bytes, size_t size) {
    using B = hl7::Block;
    constexpr size_t kBlock = B::kBlockSize;
    if (size < kBlock) return detail::PlainRunShort<Specials...>(bytes, size);
    size_t i = 0;
    for (; i + kBlock <= size; i += kBlock) {
        const B::Mask other = detail::OtherLanes<B, Specials...>(bytes + i);
        if (other != 0) return i + B::FirstLane(other);
    }
    if (i == size) return size;
    const B::Mask other = detail::OtherLanes<B, Specials...>(bytes + size - kBlock);
    return other != 0 ? size - kBlock + B::FirstLane(other) : size;
}

// Bytes that PlainRunPadded may read past the end of the run it is given.
constexpr size_t kReadPadding = 16;
static_assert(kReadPadding >= hl7::Block::kBlockSize, "a padded run reads a whole block");

// PlainRun for bytes followed by at least kReadPadding - 1 more readable
// bytes (in a buffer padded for it): a run shorter than two blocks, the
// usual name or text, is checked with one or two block reads, whatever
// follows it.
template <char... Specials>
HOSTKIT_ALWAYS_INLINE size_t PlainRunPadded(const char* bytes, size_t size) {
    using B = hl7::Block;
    constexpr size_t kBlock = B::kBlockSize;
    if constexpr (2 * kBlock * B::kLaneBits <= 32) {
        // Both blocks' lanes fit in one 32-bit mask (SSE2): one test, no
        // branch on which block holds the end.
        if (size < 2 * kBlock) {
            uint32_t other = static_cast<uint32_t>(detail::OtherLanes<B, Specials...>(bytes));
            if (size > kBlock) {
                other |= static_cast<uint32_t>(detail::OtherLanes<B, Specials...>(bytes + kBlock))
                         << (kBlock * B::kLaneBits);
            }
            other &= (uint32_t{1} << (size * B::kLaneBits)) - 1;
            return other != 0 ? B::FirstLane(other) : size;
        }
    } else if (size < 2 * kBlock) {
        B::Mask other = detail::OtherLanes<B, Specials...>(bytes);
        if (size < kBlock) {
            other &= B::FirstLanes(size);
            return other != 0 ? B::FirstLane(other) : size;
        }
        if (other != 0) return B::FirstLane(other);
        other = detail::OtherLanes<B, Specials...>(bytes + kBlock) & B::FirstLanes(size - kBlock);
        return other != 0 ? kBlock + B::FirstLane(other) : size;
    }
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

// Copies size bytes to to (hl7::CopyBytes: short copies as moves that may
// overlap, in place of a call) and returns the end of the copy.
HOSTKIT_ALWAYS_INLINE char* CopyBytes(char* to, const char* from, size_t size) {
    hl7::CopyBytes(to, from, size);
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
// A block at a time, then byte by byte (the benchmark floor's line and
// field scan).
inline const uint8_t* FindAnyOf(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t c) {
    using B = hl7::Block;
    const B::ByteSet any(a, b, c);
    while (static_cast<size_t>(end - p) >= B::kBlockSize) {
        const B::Mask hit = B::ToMask(any.Match(B::Load(p)));
        if (hit != 0) return p + B::FirstLane(hit);
        p += B::kBlockSize;
    }
    for (; p < end; ++p) {
        if (*p == a || *p == b || *p == c) return p;
    }
    return end;
}

}  // namespace hostkit
