// Byte-block primitives: the module's only processor-specific code. A block
// is kBlockSize bytes taken at once: 16 with SSE2 (x86; the baseline of the
// 32-bit builds too) or NEON (little-endian ARM64), 8 in a 64-bit word
// elsewhere (the portable path, which big-endian targets take). The
// stop-byte scan and field cleaning are written once against Block, the
// path this target compiles; PortableBlock is always there too, so that its
// tests run on every target.
//
//   Load / Store      kBlockSize bytes, no alignment needed
//   Splat             one byte in every lane
//   Equal             the lanes where two blocks hold the same byte
//   Or / AndNot       lane sets combined
//   Select            per lane, one block's byte or the other's
//   ToMask            a lane set as an integer mask in memory order, with
//                     kLaneBits bits per lane of which exactly one is set
//                     for a lane in the set
//   FirstLanes(n)     the mask of lanes 0 .. n-1 (n < kBlockSize)
//   FirstLane(m)      the index of the lowest lane of a non-zero mask
//   DropFirstLane(m)  m without its lowest lane
//   ByteSet           the lanes equal to any of three bytes
//   Printable         the lanes holding printable ASCII (0x20 to 0x7E); the
//                     module does not use it, the host kit's plain-run scan
//                     does (tools/hostkit/plain_run.h)
//
// Defining HL7READER_PORTABLE_SCAN makes Block the portable path on every
// target, to measure a vector path against it (what the vector paths buy is
// in docs/benchmarks.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(HL7READER_PORTABLE_SCAN) && defined(__SSE2__)
#define HL7READER_BLOCK_SSE2 1
#include <emmintrin.h>
#elif !defined(HL7READER_PORTABLE_SCAN) && defined(__aarch64__) && defined(__ARM_NEON) && \
    defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define HL7READER_BLOCK_NEON 1
#include <arm_neon.h>
#endif

namespace hl7 {
namespace block_impl {

// Eight lanes in a 64-bit word, loaded so that lane i is byte i of the word
// counted from its least significant end on either byte order.
struct Portable {
    static constexpr size_t kBlockSize = 8;
    static constexpr unsigned kLaneBits = 8;
    using Bytes = uint64_t;
    using Lanes = uint64_t;  // 0x80 in each lane of the set
    using Mask = uint64_t;

    static constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    static constexpr uint64_t kHigh = 0x8080808080808080ull;

    static uint64_t MemoryOrder(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_bswap64(word);
#else
        return word;
#endif
    }
    static Bytes Load(const void* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return MemoryOrder(word);
    }
    static void Store(void* p, Bytes b) {
        const uint64_t word = MemoryOrder(b);
        std::memcpy(p, &word, sizeof word);
    }
    static Bytes Splat(unsigned char byte) { return 0x0101010101010101ull * byte; }
    // A lane of x = a ^ b is zero exactly when adding 0x7F to its low seven
    // bits leaves its top bit clear and its own top bit is clear. No carry
    // crosses into the next lane, so every lane is exact (the subtracting
    // test's borrow can also mark a lane after a zero one).
    static Lanes Equal(Bytes a, Bytes b) {
        const uint64_t x = a ^ b;
        return ~(((x & kLow7) + kLow7) | x) & kHigh;
    }
    static Lanes Or(Lanes a, Lanes b) { return a | b; }
    static Lanes AndNot(Lanes remove, Lanes from) { return ~remove & from; }
    static Bytes Select(Lanes lanes, Bytes ifSet, Bytes ifClear) {
        const uint64_t full = lanes | (lanes - (lanes >> 7));  // 0x80 -> 0xFF in each lane
        return (ifSet & full) | (ifClear & ~full);
    }
    static Mask ToMask(Lanes lanes) { return lanes; }
    // Below 0x20: the low seven bits plus 0x60 stay below 0x80 and the top
    // bit is clear; 0x7F and above: the low seven bits plus 1 reach 0x80 or
    // the top bit is set. Neither sum carries out of its lane.
    static Lanes Printable(Bytes b) {
        const uint64_t low = b & kLow7;
        const uint64_t below = ~((low + Splat(0x60)) | b) & kHigh;
        const uint64_t above = ((low + Splat(0x01)) | b) & kHigh;
        return ~(below | above) & kHigh;
    }
};

#if defined(HL7READER_BLOCK_SSE2)
struct Sse2 {
    static constexpr size_t kBlockSize = 16;
    static constexpr unsigned kLaneBits = 1;
    using Bytes = __m128i;
    using Lanes = __m128i;  // 0xFF in each lane of the set
    using Mask = uint32_t;  // bit i for lane i

    static Bytes Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, Bytes b) { _mm_storeu_si128(static_cast<__m128i*>(p), b); }
    static Bytes Splat(unsigned char byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
    static Lanes Equal(Bytes a, Bytes b) { return _mm_cmpeq_epi8(a, b); }
    static Lanes Or(Lanes a, Lanes b) { return _mm_or_si128(a, b); }
    static Lanes AndNot(Lanes remove, Lanes from) { return _mm_andnot_si128(remove, from); }
    static Bytes Select(Lanes lanes, Bytes ifSet, Bytes ifClear) {
        return _mm_or_si128(_mm_and_si128(lanes, ifSet), _mm_andnot_si128(lanes, ifClear));
    }
    static Mask ToMask(Lanes lanes) { return static_cast<Mask>(_mm_movemask_epi8(lanes)); }
    // Signed bytes: printable ASCII is above 0x1F and below 0x7F; bytes of
    // 0x80 and above are negative.
    static Lanes Printable(Bytes b) {
        return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(b, _mm_set1_epi8(0x7F)));
    }
};
#endif

#if defined(HL7READER_BLOCK_NEON)
struct Neon {
    static constexpr size_t kBlockSize = 16;
    static constexpr unsigned kLaneBits = 4;
    using Bytes = uint8x16_t;
    using Lanes = uint8x16_t;  // 0xFF in each lane of the set
    using Mask = uint64_t;     // the top bit of a nibble per lane

    static Bytes Load(const void* p) { return vld1q_u8(static_cast<const uint8_t*>(p)); }
    static void Store(void* p, Bytes b) { vst1q_u8(static_cast<uint8_t*>(p), b); }
    static Bytes Splat(unsigned char byte) { return vdupq_n_u8(byte); }
    static Lanes Equal(Bytes a, Bytes b) { return vceqq_u8(a, b); }
    static Lanes Or(Lanes a, Lanes b) { return vorrq_u8(a, b); }
    static Lanes AndNot(Lanes remove, Lanes from) { return vbicq_u8(from, remove); }
    static Bytes Select(Lanes lanes, Bytes ifSet, Bytes ifClear) { return vbslq_u8(lanes, ifSet, ifClear); }
    // NEON has no byte-mask instruction: shifting each 16-bit pair of lanes
    // right by 4 and narrowing it to 8 bits keeps a nibble of each lane, in
    // memory order on a little-endian target.
    static Mask ToMask(Lanes lanes) {
        const uint64_t nibbles =
            vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
        return nibbles & 0x8888888888888888ull;
    }
    static Lanes Printable(Bytes b) { return vandq_u8(vcgeq_u8(b, vdupq_n_u8(0x20)), vcleq_u8(b, vdupq_n_u8(0x7E))); }
};
#endif

}  // namespace block_impl

// What every path shares, on top of its own operations.
template <typename Impl>
struct BlockOps : Impl {
    using Mask = typename Impl::Mask;
    using Bytes = typename Impl::Bytes;
    using Lanes = typename Impl::Lanes;

    // The lanes 0 .. n-1; REQUIRES n < kBlockSize.
    static Mask FirstLanes(size_t n) { return (Mask{1} << (n * Impl::kLaneBits)) - 1; }
    // REQUIRES m != 0.
    static size_t FirstLane(Mask m) {
        if (sizeof(Mask) > sizeof(unsigned)) return static_cast<size_t>(__builtin_ctzll(m)) / Impl::kLaneBits;
        return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m))) / Impl::kLaneBits;
    }
    static Mask DropFirstLane(Mask m) { return m & (m - 1); }

    // The lanes of a block that equal any of three bytes (pass one twice
    // for two).
    class ByteSet {
    public:
        ByteSet(unsigned char a, unsigned char b, unsigned char c)
            : a_(Impl::Splat(a)), b_(Impl::Splat(b)), c_(Impl::Splat(c)) {}
        Lanes Match(Bytes block) const {
            return Impl::Or(Impl::Or(Impl::Equal(block, a_), Impl::Equal(block, b_)), Impl::Equal(block, c_));
        }

    private:
        Bytes a_, b_, c_;
    };
};

using PortableBlock = BlockOps<block_impl::Portable>;
#if defined(HL7READER_BLOCK_SSE2)
using Block = BlockOps<block_impl::Sse2>;
#elif defined(HL7READER_BLOCK_NEON)
using Block = BlockOps<block_impl::Neon>;
#else
using Block = PortableBlock;
#endif

// Copies n bytes with at most two overlapping moves of a fixed size for n
// up to 32 (labels and most field texts), a call to memcpy beyond: short
// copies skip the call and its size dispatch. No byte outside
// [from, from + n) is read, none outside [to, to + n) written.
// Always inlined: left to itself the compiler stopped inlining the
// writer's element records.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void CopyBytes(void* to, const void* from, size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (n >= 16 && n <= 32) {
        unsigned char head[16], tail[16];
        std::memcpy(head, s, 16);
        std::memcpy(tail, s + n - 16, 16);
        std::memcpy(d, head, 16);
        std::memcpy(d + n - 16, tail, 16);
    } else if (n >= 8 && n < 16) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        std::memcpy(d, s, n);
    }
}

}  // namespace hl7
