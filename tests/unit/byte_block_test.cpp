// The byte-block primitives, on this target's own path and on the portable
// one (which is the same type on targets without a vector path), and the
// stop-byte scan built on them.
#include "base/byte_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "input/byte_scan.h"

namespace hl7 {
namespace {

template <typename B>
class ByteBlockTest : public testing::Test {};

using Paths = testing::Types<Block, PortableBlock>;
TYPED_TEST_SUITE(ByteBlockTest, Paths);

// The lanes of a mask, lowest first, as FirstLane and DropFirstLane give them.
template <typename B>
std::vector<size_t> LanesOf(typename B::Mask m) {
    std::vector<size_t> lanes;
    for (; m != 0; m = B::DropFirstLane(m)) lanes.push_back(B::FirstLane(m));
    return lanes;
}

// A block of 'x' with the given bytes placed at the given lanes.
template <typename B>
std::vector<unsigned char> BlockWith(const std::vector<std::pair<size_t, unsigned char>>& placed) {
    std::vector<unsigned char> bytes(B::kBlockSize, 'x');
    for (const auto& p : placed) bytes[p.first] = p.second;
    return bytes;
}

TYPED_TEST(ByteBlockTest, StopByteAloneAtEveryLaneIsThatLane) {
    using B = TypeParam;
    const typename B::ByteSet stops('\r', '\n', '|');
    for (size_t lane = 0; lane < B::kBlockSize; ++lane) {
        for (unsigned char stop : {'\r', '\n', '|'}) {
            const auto bytes = BlockWith<B>({{lane, stop}});
            EXPECT_EQ(LanesOf<B>(B::ToMask(stops.Match(B::Load(bytes.data())))), std::vector<size_t>{lane})
                << "lane " << lane << " stop " << int{stop};
        }
    }
}

struct LaneCase {
    const char* name;
    std::vector<std::pair<size_t, unsigned char>> placed;  // lanes counted from the block's end when >= 100
    std::vector<size_t> want;                              // the same counting
};

size_t Lane(size_t at, size_t blockSize) { return at >= 100 ? blockSize - (at - 100) - 1 : at; }

TYPED_TEST(ByteBlockTest, PrintableIsExactlyTheAsciiRangeInEveryLane) {
    // Every byte value in a lane of its own and beside its neighbours (a
    // carry or borrow must not reach the next lane): set for 0x20 .. 0x7E.
    using B = TypeParam;
    for (int c = 0; c < 256; ++c) {
        for (size_t lane = 0; lane < B::kBlockSize; ++lane) {
            for (unsigned char around : {'x', '\0', '\xFF', '\x7F', ' '}) {
                std::vector<unsigned char> bytes(B::kBlockSize, around);
                bytes[lane] = static_cast<unsigned char>(c);
                std::vector<size_t> want;
                for (size_t i = 0; i < B::kBlockSize; ++i) {
                    if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) want.push_back(i);
                }
                ASSERT_EQ(LanesOf<B>(B::ToMask(B::Printable(B::Load(bytes.data())))), want)
                    << "byte " << c << " at lane " << lane << " among " << int{around};
            }
        }
    }
}

TYPED_TEST(ByteBlockTest, MatchesExactlyTheStopLanes) {
    using B = TypeParam;
    // Lane 100 is the last lane, 101 the one before it.
    const LaneCase cases[] = {
        {"None", {}, {}},
        {"FirstAndLast", {{0, '|'}, {100, '\r'}}, {0, 100}},
        {"EveryStopKind", {{1, '\r'}, {2, '\n'}, {3, '|'}}, {1, 2, 3}},
        {"AllLanes", {}, {}},  // filled below
        // Bytes one away from a stop, or differing only in the top bit, are
        // not stops: a lane test with a borrow or carry between lanes would
        // mark them.
        {"NeighboursAreNot", {{0, '\n'}, {1, '\n' + 1}, {2, '|' - 1}, {3, '\r' | 0x80}, {4, 0x00}}, {0}},
        {"HighBytesAreNot", {{0, 0xFF}, {1, 0x80}, {2, 0x8A}, {101, 0xFC}, {100, '|'}}, {100}},
        {"AfterAZeroLaneOnlyTheStop", {{2, '|'}, {3, '|' + 1}, {4, '|' ^ 0x80}}, {2}},
    };
    const typename B::ByteSet stops('\r', '\n', '|');
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<size_t, unsigned char>> placed;
        std::vector<size_t> want;
        for (const auto& p : c.placed) placed.emplace_back(Lane(p.first, B::kBlockSize), p.second);
        for (size_t at : c.want) want.push_back(Lane(at, B::kBlockSize));
        if (std::string(c.name) == "AllLanes") {
            for (size_t i = 0; i < B::kBlockSize; ++i) {
                placed.emplace_back(i, i % 2 ? '\n' : '|');
                want.push_back(i);
            }
        }
        std::sort(want.begin(), want.end());
        const auto bytes = BlockWith<B>(placed);
        EXPECT_EQ(LanesOf<B>(B::ToMask(stops.Match(B::Load(bytes.data())))), want);
    }
}

TYPED_TEST(ByteBlockTest, FirstLanesKeepsOnlyTheLanesBeforeN) {
    using B = TypeParam;
    std::vector<unsigned char> bytes(B::kBlockSize, '|');
    const typename B::Mask all = B::ToMask(typename B::ByteSet('|', '|', '|').Match(B::Load(bytes.data())));
    for (size_t n = 0; n < B::kBlockSize; ++n) {
        std::vector<size_t> want;
        for (size_t i = 0; i < n; ++i) want.push_back(i);
        EXPECT_EQ(LanesOf<B>(all & B::FirstLanes(n)), want) << "n " << n;
    }
}

// Equal, Or, AndNot and Select as the field cleaner uses them: separators
// become spaces, an escape that is also a separator is no escape.
TYPED_TEST(ByteBlockTest, SelectAndStoreRewriteOnlyTheChosenLanes) {
    using B = TypeParam;
    const std::string text = std::string("A^B&C\\D^~") + std::string(B::kBlockSize, 'z');
    std::vector<unsigned char> out(B::kBlockSize + 2, '#');
    const typename B::Bytes v = B::Load(text.data());
    const typename B::Lanes separators = B::Or(B::Equal(v, B::Splat('^')), B::Equal(v, B::Splat('&')));
    B::Store(out.data() + 1, B::Select(separators, B::Splat(' '), v));
    const std::string cleaned = std::string("A B C\\D ~") + std::string(B::kBlockSize, 'z');
    EXPECT_EQ(std::string(out.begin() + 1, out.end() - 1), cleaned.substr(0, B::kBlockSize));
    EXPECT_EQ(out.front(), '#');
    EXPECT_EQ(out.back(), '#');
    EXPECT_EQ(LanesOf<B>(B::ToMask(B::AndNot(separators, B::Equal(v, B::Splat('\\'))))), std::vector<size_t>{5});
    // With '^' as the escape too, the lanes of '^' are separators only.
    EXPECT_EQ(LanesOf<B>(B::ToMask(B::AndNot(separators, B::Equal(v, B::Splat('^'))))), std::vector<size_t>{});
}

// The scan over whole blocks and tails: the index of the first stop, or the
// length when there is none. The text is copied to the end of a block of its
// own size, so that a sanitizer sees a read past its end.
struct ScanCase {
    const char* name;
    std::string text;
    size_t want;
};

TYPED_TEST(ByteBlockTest, FindStopByteOverBlocksAndTails) {
    using B = TypeParam;
    const std::string x16(16, 'x');
    const ScanCase cases[] = {
        {"Empty", "", 0},
        {"None", x16 + x16 + "xxx", 35},
        {"First", "|" + x16, 0},
        {"LastOfFirstBlock", std::string(7, 'x') + "\r" + x16, 7},
        {"FirstOfSecondEightBlock", std::string(8, 'x') + "\n" + x16, 8},
        {"LastOfSixteenBlock", std::string(15, 'x') + "|" + x16, 15},
        {"FirstOfSecondSixteenBlock", x16 + "|" + x16, 16},
        {"InTailAfterTwoBlocks", x16 + x16 + "xx\r", 34},
        {"TailOnlyShort", "ab\n", 2},
        {"EarliestOfSeveral", "abc\nde|f\r" + x16, 3},
        {"LastByte", x16 + std::string(6, 'y') + "|", 22},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes(c.text.begin(), c.text.end());
        const unsigned char* p = bytes.data();
        const unsigned char* got = FindStopByte<B>(p, p + bytes.size(), '\r', '\n', '|');
        EXPECT_EQ(static_cast<size_t>(got - p), c.want);
    }
}

TEST(CopyBytes, CopiesExactlyNBytesForEveryShortLength) {
    std::string source;
    for (int i = 0; i < 80; ++i) source.push_back(static_cast<char>('A' + i % 50));
    for (size_t n = 0; n <= 70; ++n) {
        std::vector<char> from(source.begin(), source.begin() + static_cast<long>(n));
        std::string to(n + 2, '#');
        CopyBytes(&to[1], from.data(), n);
        EXPECT_EQ(to, "#" + source.substr(0, n) + "#") << "n " << n;
    }
}

}  // namespace
}  // namespace hl7
