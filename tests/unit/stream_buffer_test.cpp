// CStreamBuffer readers over in-memory host streams, and the stop-byte scans
// they are built on. Window-relative positions are computed from the window
// size, so a field "at byte 4090" is kWindow - 6.
#include "input/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/source_stream.h"
#include "input/byte_scan.h"

namespace {

using hl7::CStreamBuffer;

constexpr int32_t kWindow = CStreamBuffer::kWindowSize;
constexpr size_t kW = static_cast<size_t>(kWindow);
constexpr char kUnwritten = '#';

// A SourceStream and the stream buffer over it; nothing is read until Fill.
class Input {
public:
    explicit Input(std::string data)
        : stream_(std::move(data)), buffer_(hl7::CHostStream(stream_.Stream())) {}

    CStreamBuffer& Buffer() { return buffer_; }
    hostkit::SourceStream& Stream() { return stream_; }

private:
    hostkit::SourceStream stream_;
    CStreamBuffer buffer_;
};

// What one ReadCount or ReadField gave: the bytes copied and whether the
// line goes on.
struct Piece {
    std::string text;
    bool more;
};

bool operator==(const Piece& a, const Piece& b) {
    return a.text == b.text && a.more == b.more;
}

std::ostream& operator<<(std::ostream& out, const Piece& piece) {
    out << '{' << '"';
    for (unsigned char c : piece.text) {
        if (c >= 32 && c < 127) {
            out << c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out << "\\x" << kHex[c >> 4] << kHex[c & 15];
        }
    }
    return out << "\" (" << piece.text.size() << "), " << (piece.more ? "more" : "line ends") << '}';
}

// Runs a reader on a buffer pre-set to a marker and checks that it wrote
// exactly `count` bytes and never more than max.
template <typename ReadFn>
Piece Take(uint32_t max, ReadFn read) {
    std::string dest(max + 8, kUnwritten);
    uint32_t count = 0xDEADu;
    const bool more = read(&dest[0], count);
    EXPECT_LE(count, max);
    count = std::min(count, max);
    EXPECT_EQ(dest.find_first_not_of(kUnwritten, count), std::string::npos)
        << "a reader wrote past the bytes it counted";
    return {dest.substr(0, count), more};
}

Piece ReadCount(CStreamBuffer& buffer, uint32_t max) {
    return Take(max, [&](char* dest, uint32_t& count) { return buffer.ReadCount(dest, max, count); });
}

Piece ReadField(CStreamBuffer& buffer, uint32_t max = 250, char delimiter = '|') {
    return Take(max,
                [&](char* dest, uint32_t& count) { return buffer.ReadField(dest, max, delimiter, count); });
}

// Field text that shows where each byte came from; no separator or line end.
std::string Pattern(size_t length, size_t seed = 0) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('A' + (seed + i) % 26);
    return text;
}

// ---- Lines and fields within one window ---------------------------------------

TEST(StreamBuffer, PidLineWithCrLf) {
    Input in("PID|A\r\nX");
    CStreamBuffer& b = in.Buffer();
    ASSERT_EQ(b.Fill(), 8);
    EXPECT_EQ(ReadCount(b, 3), (Piece{"PID", true}));
    EXPECT_EQ(ReadField(b), (Piece{"", true}));
    EXPECT_EQ(ReadField(b), (Piece{"A", false}));
    // The CR is left unread: another read stays on it.
    EXPECT_EQ(ReadField(b), (Piece{"", false}));
    EXPECT_EQ(ReadCount(b, 3), (Piece{"", false}));
    b.SkipBlank();  // CR and LF
    EXPECT_FALSE(b.AtEnd());
    EXPECT_EQ(ReadCount(b, 3), (Piece{"X", false}));
    EXPECT_TRUE(b.AtEnd());
}

TEST(StreamBuffer, ReadCountStopsAtLineEndMaxOrEnd) {
    struct Case {
        const char* name;
        std::string data;
        uint32_t max;
        Piece want;
    };
    const Case cases[] = {
        {"PidThenCr", "PID\r", 3, {"PID", false}},       {"PidThenLf", "PID\nMSH", 3, {"PID", false}},
        {"PiThenLf", "PI\n", 3, {"PI", false}},          {"PidThenSeparator", "PID|1", 3, {"PID", true}},
        {"PidThenEndOfInput", "PID", 3, {"PID", false}}, {"LineEndFirst", "\rPID", 3, {"", false}},
        {"OneByteSeparator", "|^~\\&", 1, {"|", true}},  {"ZeroMaxBeforeText", "PID", 0, {"", true}},
        {"ZeroMaxBeforeLineEnd", "\n", 0, {"", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.data);
        in.Buffer().Fill();
        EXPECT_EQ(ReadCount(in.Buffer(), c.max), c.want);
    }
}

TEST(StreamBuffer, CrOrLfOrCrLfLineEndsReadAlike) {
    for (const char* eol : {"\r", "\n", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(eol)));
        const std::string e = eol;
        Input in("MSH|a|b" + e + "ZZZ|skipped|line" + e + e + " \t" + "PID|c" + e);
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"MSH", true}));
        EXPECT_EQ(ReadField(b), (Piece{"", true}));
        EXPECT_EQ(ReadField(b), (Piece{"a", true}));
        EXPECT_EQ(ReadField(b), (Piece{"b", false}));
        b.SkipBlank();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"ZZZ", true}));
        b.SkipLine();
        EXPECT_EQ(ReadField(b), (Piece{"", false})) << "SkipLine consumed the line end";
        b.SkipBlank();  // the line end, an empty line, a space and a TAB
        EXPECT_EQ(ReadCount(b, 3), (Piece{"PID", true}));
        EXPECT_EQ(ReadField(b), (Piece{"", true}));
        EXPECT_EQ(ReadField(b), (Piece{"c", false}));
        EXPECT_FALSE(b.AtEnd());
        b.SkipBlank();
        EXPECT_TRUE(b.AtEnd());
    }
}

TEST(StreamBuffer, LongFieldKeepsMaxBytesAndPassesOverTheRest) {
    const std::string field = Pattern(300);
    Input in(field + "|NEXT\r");
    CStreamBuffer& b = in.Buffer();
    b.Fill();
    EXPECT_EQ(ReadField(b, 250), (Piece{field.substr(0, 250), true}));
    EXPECT_EQ(ReadField(b, 250), (Piece{"NEXT", false}));
}

TEST(StreamBuffer, OtherDelimiters) {
    Input in("a^b~c|d\r");
    CStreamBuffer& b = in.Buffer();
    b.Fill();
    EXPECT_EQ(ReadField(b, 250, '^'), (Piece{"a", true}));
    EXPECT_EQ(ReadField(b, 250, '~'), (Piece{"b", true}));
    EXPECT_EQ(ReadField(b, 250, '$'), (Piece{"c|d", false}));
    // A line end given as the delimiter still ends the line unread.
    EXPECT_EQ(ReadField(b, 250, '\r'), (Piece{"", false}));
    EXPECT_EQ(ReadField(b, 250, '\r'), (Piece{"", false}));
}

// ---- Reads that straddle windows --------------------------------------------------

TEST(StreamBuffer, FieldStraddlesWindowEnd) {
    struct Case {
        const char* name;
        size_t start;   // offset of the field's first byte in the stream
        size_t length;  // field bytes before its separator
        uint32_t max;
    };
    const Case cases[] = {
        {"Begins4090Ends20IntoNext", kW - 6, 26, 250},
        {"CutInFirstWindow", kW - 6, 26, 3},
        {"CutAtWindowEnd", kW - 6, 26, 6},
        {"CutInNextWindow", kW - 6, 26, 10},
        {"SeparatorIsLastByteOfWindow", kW - 10, 9, 250},
        {"SeparatorIsFirstByteOfNextWindow", kW - 10, 10, 250},
        {"EmptyFieldAtWindowStart", kW, 0, 250},
        {"SpansThreeWindows", 100, 2 * kW, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix(c.start - 1, 'p');
        const std::string field = Pattern(c.length, c.start);
        Input in(prefix + "|" + field + "|NEXT\r");
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        EXPECT_EQ(ReadField(b), (Piece{prefix.substr(0, 250), true}));
        EXPECT_EQ(ReadField(b, c.max), (Piece{field.substr(0, c.max), true}));
        EXPECT_EQ(ReadField(b), (Piece{"NEXT", false}));
        b.SkipBlank();
        EXPECT_TRUE(b.AtEnd());
    }
}

TEST(StreamBuffer, SegmentIdSplitOverTwoWindows) {
    // idBytesInFirst of "PID" lie in the first window; the byte after the ID
    // decides whether the line goes on, even when it is the next window's first.
    for (size_t idBytesInFirst : {0u, 1u, 2u, 3u}) {
        for (char after : {'\r', '|'}) {
            SCOPED_TRACE(testing::Message() << idBytesInFirst << " ID bytes in the first window, then "
                                            << (after == '|' ? "a separator" : "CR"));
            Input in(std::string(kW - idBytesInFirst - 1, 'x') + "\rPID" + after + "1\r");
            CStreamBuffer& b = in.Buffer();
            b.Fill();
            b.SkipLine();
            b.SkipBlank();
            EXPECT_EQ(ReadCount(b, 3), (Piece{"PID", after == '|'}));
            EXPECT_EQ(in.Stream().Reads(), 2);
        }
    }
}

// ---- MLLP block bytes between segments -----------------------------------------

TEST(StreamBuffer, SkipBlankPassesOverTheMllpBlockBytesAndNoOtherControlByte) {
    struct Case {
        const char* name;
        std::string gap;
        Piece next;  // what ReadCount(3) gives after SkipBlank
    };
    const Case cases[] = {
        {"StartBlock", "\x0b", {"MSH", true}},
        {"EndBlockThenCr", "\x1c\r", {"MSH", true}},
        {"EndThenStartBlock", "\x1c\x0b", {"MSH", true}},
        {"MixedWithBlanks", "\r\n\x1c\r\n \t\x0b\x0b", {"MSH", true}},
        // Only 0x0B and 0x1C join the blanks: their neighbours stop the skip.
        {"FormFeed", "\x0c", {"\x0c" "MS", true}},
        {"FileSeparatorNeighbour", "\x1d", {"\x1d" "MS", true}},
        {"Escape", "\x1b", {"\x1b" "MS", true}},
        {"Nul", std::string(1, '\0'), {std::string(1, '\0') + "MS", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.gap + "MSH|");
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        b.SkipBlank();
        EXPECT_EQ(ReadCount(b, 3), c.next);
    }
}

TEST(StreamBuffer, MllpBlockBytesOnTheWindowEdge) {
    // A message ends with CR 0x1C CR and the next starts with 0x0B, placed so
    // that the window edge falls before, between and after each of them.
    const std::string gap = "\r\x1c\r\x0b";
    for (size_t inFirst = 0; inFirst <= gap.size(); ++inFirst) {
        SCOPED_TRACE(testing::Message() << inFirst << " gap bytes in the first window");
        Input in("OBX|" + std::string(kW - 4 - inFirst, 'v') + gap + "PID|1\r\x1c");
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"OBX", true}));
        b.SkipLine();
        b.SkipBlank();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"PID", true}));
        EXPECT_EQ(in.Stream().Reads(), 2);
        EXPECT_EQ(ReadField(b), (Piece{"", true}));
        EXPECT_EQ(ReadField(b), (Piece{"1", false}));
        b.SkipBlank();  // CR and the end block are the last bytes
        EXPECT_TRUE(b.AtEnd());
    }
}

TEST(StreamBuffer, MllpBlockBytesInsideAFieldAreData) {
    Input in("OBX|a\x1c\x0b" "b|\x1c\r");
    CStreamBuffer& b = in.Buffer();
    b.Fill();
    EXPECT_EQ(ReadCount(b, 3), (Piece{"OBX", true}));
    EXPECT_EQ(ReadField(b), (Piece{"", true}));
    EXPECT_EQ(ReadField(b), (Piece{"a\x1c\x0b" "b", true}));
    EXPECT_EQ(ReadField(b), (Piece{"\x1c", false}));
}

// ---- The end of the input ----------------------------------------------------------

TEST(StreamBuffer, StreamLengthsAroundTheWindowSize) {
    // One line with no line end; every reader must stop at the end of input.
    struct Case {
        size_t size;
        int reads;  // a length that is a multiple of the window needs an empty read
    };
    const Case cases[] = {
        {1, 1}, {kW - 1, 1}, {kW, 2}, {kW + 1, 2}, {kW + 904, 2}, {2 * kW, 3}, {2 * kW + 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes");
        const std::string data = Pattern(c.size);
        {
            Input in(data);
            CStreamBuffer& b = in.Buffer();
            EXPECT_EQ(b.Fill(), static_cast<int32_t>(std::min(c.size, kW)));
            b.SkipLine();
            EXPECT_TRUE(b.AtEnd());
            EXPECT_EQ(in.Stream().Reads(), c.reads);
            EXPECT_EQ(in.Stream().Served(), c.size);
        }
        {
            Input in(data);
            CStreamBuffer& b = in.Buffer();
            b.Fill();
            EXPECT_EQ(ReadField(b), (Piece{data.substr(0, 250), false}));
            EXPECT_TRUE(b.AtEnd());
            EXPECT_EQ(in.Stream().Reads(), c.reads);
        }
        {
            // ReadCount takes the whole line when max allows.
            Input in(data);
            CStreamBuffer& b = in.Buffer();
            b.Fill();
            EXPECT_EQ(ReadCount(b, static_cast<uint32_t>(c.size) + 1), (Piece{data, false}));
            EXPECT_TRUE(b.AtEnd());
            EXPECT_EQ(in.Stream().Reads(), c.reads);
        }
    }
}

TEST(StreamBuffer, FullLastWindowEndsOnEmptyRead) {
    // Exactly one window, ending in a separator: consuming it leaves the window
    // exhausted with no refill yet, so the end is not known until a reader asks.
    Input in(std::string(kW - 1, 'x') + "|");
    CStreamBuffer& b = in.Buffer();
    ASSERT_EQ(b.Fill(), kWindow);
    EXPECT_EQ(ReadField(b), (Piece{std::string(250, 'x'), true}));
    EXPECT_FALSE(b.AtEnd());
    EXPECT_EQ(in.Stream().Reads(), 1);

    EXPECT_EQ(ReadField(b), (Piece{"", false}));
    EXPECT_TRUE(b.AtEnd());
    EXPECT_EQ(in.Stream().Reads(), 2);

    EXPECT_EQ(ReadCount(b, 3), (Piece{"", false}));
    b.SkipLine();
    b.SkipBlank();
    EXPECT_EQ(ReadField(b), (Piece{"", false}));
    EXPECT_EQ(in.Stream().Reads(), 2) << "read again after an empty read";
}

TEST(StreamBuffer, ShortReadEndsInput) {
    struct Case {
        const char* name;
        size_t size;
        int shortAt;
        int32_t shortBytes;
        size_t wantBytes;
        int wantReads;
    };
    const Case cases[] = {
        {"FirstReadShort", 3 * kW, 1, 100, 100, 1},
        {"SecondReadShort", 3 * kW, 2, 10, kW + 10, 2},
        {"SecondReadEmpty", 3 * kW, 2, 0, kW, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = Pattern(c.size);
        Input in(data);
        in.Stream().ShortReadAt(c.shortAt, c.shortBytes);
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        // A max beyond the data makes the count the number of bytes passed.
        const uint32_t max = static_cast<uint32_t>(c.size);
        EXPECT_EQ(ReadField(b, max), (Piece{data.substr(0, c.wantBytes), false}));
        EXPECT_TRUE(b.AtEnd());
        b.SkipLine();
        b.SkipBlank();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"", false}));
        EXPECT_EQ(in.Stream().Reads(), c.wantReads);
        EXPECT_EQ(in.Stream().Served(), c.wantBytes);
    }
}

TEST(StreamBuffer, SkipLineWithoutLineEndStopsAtEndOfInput) {
    for (size_t size : {size_t{0}, size_t{5}, kW + 5}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        Input in("PID|" + Pattern(size));
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        b.SkipLine();
        EXPECT_TRUE(b.AtEnd());
        b.SkipLine();
        EXPECT_TRUE(b.AtEnd());
    }
}

TEST(StreamBuffer, ReadersAfterEndReturnAtOnce) {
    for (const char* data : {"", "PID", "PID|x\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(data)));
        Input in(data);
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        b.SkipLine();
        b.SkipBlank();
        ASSERT_TRUE(b.AtEnd());
        const int reads = in.Stream().Reads();
        EXPECT_EQ(ReadCount(b, 3), (Piece{"", false}));
        EXPECT_EQ(ReadField(b), (Piece{"", false}));
        b.SkipLine();
        b.SkipBlank();
        EXPECT_TRUE(b.AtEnd());
        EXPECT_EQ(in.Stream().Reads(), reads);
    }
}

// ---- Byte-order mark ------------------------------------------------------------------

TEST(StreamBuffer, ByteOrderMarkAtStreamStart) {
    struct Case {
        const char* name;
        std::string data;
        int32_t firstRead;  // 0: a full read
        Piece want;         // ReadCount(3) after the mark
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"MarkThenMsh", bom + "MSH|^~\\&", 0, {"MSH", true}},
        {"NoMark", "MSH|^~\\&", 0, {"MSH", true}},
        {"MarkOnly", bom, 0, {"", false}},
        {"MarkThenLineEnd", bom + "\r", 0, {"", false}},
        {"TwoOfThreeMarkBytes", "\xEF\xBBMSH", 0, {"\xEF\xBBM", true}},
        {"MarkBytesOutOfOrder", "\xBB\xEF\xBFMSH", 0, {"\xBB\xEF\xBF", true}},
        {"TwoByteStream", "\xEF\xBB", 0, {"\xEF\xBB", false}},
        {"OneByteStream", "\xEF", 0, {"\xEF", false}},
        {"EmptyStream", "", 0, {"", false}},
        {"FirstReadShorterThanMark", bom + "MSH", 2, {"\xEF\xBB", false}},
        {"MarkTwiceTakesOne", bom + bom + "MSH", 0, {bom, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in(c.data);
        if (c.firstRead > 0) in.Stream().ShortReadAt(1, c.firstRead);
        CStreamBuffer& b = in.Buffer();
        b.Fill();
        b.SkipByteOrderMark();
        EXPECT_EQ(ReadCount(b, 3), c.want);
    }
}

TEST(StreamBuffer, ByteOrderMarkNotTakenFromLaterWindow) {
    // Mark bytes at the start of a later window are data.
    const std::string bom = "\xEF\xBB\xBF";
    Input in(std::string(kW - 1, 'x') + "|" + bom + "MSH");
    CStreamBuffer& b = in.Buffer();
    b.Fill();
    b.SkipByteOrderMark();
    EXPECT_EQ(ReadField(b), (Piece{std::string(250, 'x'), true}));
    ASSERT_EQ(b.Fill(), 6);
    b.SkipByteOrderMark();
    EXPECT_EQ(ReadCount(b, 3), (Piece{bom, true}));
}

// ---- Stop-byte scans ---------------------------------------------------------------------

using ScanFn = const unsigned char* (*)(const unsigned char*, const unsigned char*, unsigned char,
                                        unsigned char, unsigned char);

struct ScanImpl {
    const char* name;
    ScanFn scan;
};

const ScanImpl kScanImpls[] = {
    {"FindStopByte", &hl7::FindStopByte<hl7::Block>},
    {"Portable", &hl7::FindStopByte<hl7::PortableBlock>},
    {"Scalar", &hl7::FindStopByteScalar},
};

const unsigned char* NaiveScan(const unsigned char* p, const unsigned char* end, unsigned char a,
                               unsigned char b, unsigned char c) {
    return std::find_if(p, end, [&](unsigned char x) { return x == a || x == b || x == c; });
}

struct StopSet {
    unsigned char a, b, c;
};

// Ordinary bytes for a stop set: neighbours of the stop bytes, high bytes and
// text, none of them a stop byte.
std::vector<unsigned char> FillerFor(const StopSet& s) {
    std::vector<unsigned char> filler;
    for (unsigned char stop : {s.a, s.b, s.c}) {
        for (int delta : {-1, 1, 0x40, 0x80}) filler.push_back(static_cast<unsigned char>(stop + delta));
    }
    filler.insert(filler.end(), {'A', 'z', 0x00, 0x7F, 0x80, 0xFE, 0xFF, ' '});
    auto isStop = [&](unsigned char x) { return x == s.a || x == s.b || x == s.c; };
    filler.erase(std::remove_if(filler.begin(), filler.end(), isStop), filler.end());
    return filler;
}

// Scans [p, p + length) with each stop byte at each position (and with none)
// and compares with the naive scan; false after the first difference.
bool ScanMatchesNaive(const ScanImpl& impl, const StopSet& s, size_t offset, size_t length) {
    const std::vector<unsigned char> filler = FillerFor(s);
    // Stop bytes fill the guards on both sides, except the byte at end: a
    // scan that looks outside [p, end) finds a stop there and returns the
    // wrong place.
    constexpr size_t kGuard = 32;
    std::vector<unsigned char> bytes(kGuard + offset + length + kGuard, s.a);
    unsigned char* p = bytes.data() + kGuard + offset;
    unsigned char* end = p + length;
    for (size_t i = 0; i < length; ++i) p[i] = filler[(i * 7 + length) % filler.size()];
    *end = filler[0];
    const std::vector<unsigned char> plain(p, end);
    // The same bytes at the very end of their own heap block, where an
    // address sanitizer catches a read of even one byte past end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length + 1]);
    unsigned char* q = exact.get() + 1;

    for (size_t at = 0; at <= length; ++at) {  // at == length: no stop byte
        for (unsigned char stop : {s.a, s.b, s.c}) {
            std::copy(plain.begin(), plain.end(), p);
            if (at < length) {
                p[at] = stop;
                // Later stop bytes must not win over the first.
                if (at + 1 < length) p[at + 1] = s.c;
                if (at + 5 < length) p[at + 5] = s.a;
            }
            const unsigned char* want = NaiveScan(p, end, s.a, s.b, s.c);
            const unsigned char* got = impl.scan(p, end, s.a, s.b, s.c);
            std::copy(p, end, q);
            const unsigned char* gotExact = impl.scan(q, q + length, s.a, s.b, s.c);
            if (got != want || gotExact - q != want - p) {
                ADD_FAILURE() << impl.name << ": offset " << offset << ", length " << length << ", stop byte "
                              << int(stop) << " at " << at << ": got " << (got - p) << ", want "
                              << (want - p);
                return false;
            }
        }
    }
    return true;
}

TEST(ByteScan, MatchesNaiveScanAtEveryPosition) {
    // The field separator set, the line-end pair, and bytes that trip signed
    // comparisons and borrows in word-wide tests.
    const StopSet stopSets[] = {{13, 10, '|'}, {13, 10, 10}, {0x80, 0xFF, 0x00}, {0x7F, 0x01, 0xFE}};
    for (const ScanImpl& impl : kScanImpls) {
        for (const StopSet& s : stopSets) {
            // Every alignment of the start against a 16-byte block.
            for (size_t offset = 0; offset < 16; ++offset) {
                for (size_t length = 0; length <= 64; ++length) {
                    if (!ScanMatchesNaive(impl, s, offset, length)) return;
                }
            }
        }
    }
}

TEST(ByteScan, FindsStopAtEveryPositionOfAWindow) {
    // Long runs without a stop are the common case inside a field.
    std::vector<unsigned char> window(kW, 'x');
    for (const ScanImpl& impl : kScanImpls) {
        SCOPED_TRACE(impl.name);
        for (size_t at = 0; at < kW; at += 1) {
            window[at] = '|';
            const unsigned char* got = impl.scan(window.data(), window.data() + kW, 13, 10, '|');
            window[at] = 'x';
            if (got != window.data() + at) {
                ADD_FAILURE() << "separator at " << at << ", found at " << (got - window.data());
                return;
            }
        }
        EXPECT_EQ(impl.scan(window.data(), window.data() + kW, 13, 10, '|'), window.data() + kW);
    }
}

}  // namespace

// ReadFieldView gives the same pieces as ReadField, field after field, across
// window boundaries: a view into the window where the field lies whole in it,
// the caller's buffer where it does not.
TEST(StreamBuffer, FieldViewsMatchCopiedFields) {
    std::string doc;
    for (size_t i = 0; doc.size() < 3 * kW; ++i) {
        doc += Pattern(i * 7 % 300, i);
        doc += (i % 11 == 0) ? "\r" : "|";
    }
    Input copied(doc), viewed(doc);
    ASSERT_GT(copied.Buffer().Fill(), 0);
    ASSERT_GT(viewed.Buffer().Fill(), 0);
    int views = 0, copies = 0;
    while (!copied.Buffer().AtEnd()) {
        copied.Buffer().SkipBlank();
        viewed.Buffer().SkipBlank();
        const Piece want = ReadField(copied.Buffer());
        char dest[250 + CStreamBuffer::kViewPadding];
        char* text = nullptr;
        uint32_t count = 0;
        const bool more = viewed.Buffer().ReadFieldView(dest, 250, '|', text, count);
        ASSERT_EQ((Piece{std::string(text, count), more}), want);
        (text == dest ? copies : views) += 1;
    }
    EXPECT_TRUE(viewed.Buffer().AtEnd());
    EXPECT_GT(views, 10);
    EXPECT_GE(copies, 2);  // the fields that run across the window ends
}
