// Stop-byte scan for the stream buffer's readers: find the first of up to
// three bytes (CR, LF and the field separator) in [p, end). Segments are
// mostly long runs of ordinary text between separators, so the scan takes a
// block at a time (base/byte_block.h: 16 bytes with SSE2 or NEON, 8
// elsewhere). No scan reads a byte at or beyond end: blocks are loaded only
// while a whole one lies before end, and the tail goes byte by byte.
//
// Pass the same byte twice (CR, LF, LF) to stop at two bytes only.
#pragma once

#include "base/byte_block.h"

namespace hl7 {

// Byte by byte; also the tail of the block scan.
inline const unsigned char* FindStopByteScalar(const unsigned char* p, const unsigned char* end,
                                               unsigned char a, unsigned char b, unsigned char c) {
    for (; p < end; ++p) {
        const unsigned char byte = *p;
        if (byte == a || byte == b || byte == c) return p;
    }
    return end;
}

// The first byte in [p, end) equal to a, b or c; end when there is none.
// B is the block path (the target's own unless a test picks another).
template <typename B = Block>
inline const unsigned char* FindStopByte(const unsigned char* p, const unsigned char* end,
                                         unsigned char a, unsigned char b, unsigned char c) {
    const typename B::ByteSet stops(a, b, c);
    while (static_cast<size_t>(end - p) >= B::kBlockSize) {
        const typename B::Mask hits = B::ToMask(stops.Match(B::Load(p)));
        if (hits != 0) return p + B::FirstLane(hits);
        p += B::kBlockSize;
    }
    return FindStopByteScalar(p, end, a, b, c);
}

inline unsigned char* FindStopByte(unsigned char* p, unsigned char* end, unsigned char a,
                                   unsigned char b, unsigned char c) {
    return const_cast<unsigned char*>(
        FindStopByte(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(end), a, b, c));
}

}  // namespace hl7
