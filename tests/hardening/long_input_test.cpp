// Inputs of a size no fixture holds: a million MSH lines, fields of 10 MB and
// lines of 2 GB streamed through the host stream without ever being stored
// (a few seconds in all, since the window scan is fast).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "hostkit/source_stream.h"
#include "hostkit/host_allocator.h"
#include "reader_invariants.h"

namespace {

using hl7check::Session;
using hl7check::SessionOptions;

// A document described as pieces, each either literal bytes or one byte
// repeated; served by a SourceStream without ever being built.
struct Piece {
    // Read only when repeat is 0; a piece with a nonzero repeat stands for that many copies of
    // fill instead.
    std::string bytes;
    uint64_t repeat = 0;
    char fill = 0;
};

// The pieces laid end to end form the document. Size and Fill must pick a piece's length by the
// same rule, since RunStreamed compares Size with the number of bytes the stream served.
struct VirtualDocument {
    std::vector<Piece> pieces;

    uint64_t Size() const {
        uint64_t n = 0;
        for (const Piece& p : pieces) n += p.repeat != 0 ? p.repeat : p.bytes.size();
        return n;
    }

    // The stream's read callback. It keeps no position between calls: each call walks the pieces
    // from the first, with start as the document offset of the current piece, and copies whatever
    // overlaps the requested range. It returns less than count only at the end of the document,
    // and 0 from there on. For 9 literal bytes followed by a long repeat, a request for 4096 bytes
    // at offset 0 takes 9 from the first piece and 4087 from the second.
    static int32_t Fill(void* user, char* buffer, int32_t count, uint64_t offset) {
        const VirtualDocument* doc = static_cast<const VirtualDocument*>(user);
        int32_t written = 0;
        uint64_t start = 0;
        for (const Piece& p : doc->pieces) {
            const uint64_t size = p.repeat != 0 ? p.repeat : p.bytes.size();
            const uint64_t pos = offset + static_cast<uint64_t>(written);
            // Also passes over pieces of length 0, because pos is never below start here.
            if (pos >= start + size) {
                start += size;
                continue;
            }
            // The minimum is taken in 64 bits because what is left of a piece may exceed int32_t;
            // after it, take is at most count - written, so the narrowing casts below lose
            // nothing.
            const uint64_t take = std::min<uint64_t>(start + size - pos, static_cast<uint64_t>(count - written));
            if (p.repeat != 0) {
                std::memset(buffer + written, p.fill, static_cast<size_t>(take));
            } else {
                // pos - start is nonzero when an earlier call ended inside this piece.
                std::memcpy(buffer + written, p.bytes.data() + (pos - start), static_cast<size_t>(take));
            }
            written += static_cast<int32_t>(take);
            start += size;
            if (written == count) break;
        }
        return written;
    }
};

Piece Bytes(std::string s) { return Piece{std::move(s), 0, 0}; }
Piece Repeat(char c, uint64_t n) { return Piece{std::string(), n, c}; }

// Linux reports ru_maxrss in kilobytes, as a high-water mark that never falls. Elsewhere the
// result is 0, so a difference of two readings is 0 as well.
long PeakRssMb() {
#if defined(__linux__)
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    return 0;
#endif
}

// Runs a streamed document; the host never holds more than the token stream.
Session RunStreamed(const VirtualDocument& doc, int32_t chunkSize) {
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    hostkit::HostAllocator host;
    // The callback takes a plain void pointer, hence the const_cast; Fill only reads the document.
    hostkit::SourceStream stream(&VirtualDocument::Fill, const_cast<VirtualDocument*>(&doc));
    SessionOptions options;
    options.chunkSize = chunkSize;
    options.emptyInput = doc.Size() == 0 ? 1 : 0;
    options.keepChunks = false;
    Session s;
    std::string why;
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. Callers therefore check the session before they index into it.
    EXPECT_TRUE(hl7check::RunSession(api, stream.Stream(), host, options, s, &why)) << why;
    EXPECT_EQ(stream.Served(), doc.Size()) << "the module did not read the whole stream";
    return s;
}

// Finds the first direct child whose whole text equals the argument, or null. The pointer refers
// into the segment, so the session must outlive it.
const hostkit::Element* Child(const hostkit::Element& segment, const std::string& text) {
    for (const hostkit::Element& field : segment.children) {
        if (field.text == text) return &field;
    }
    return nullptr;
}

TEST(LongInput, MillionMshLines) {
    VirtualDocument doc;
    std::string lines;
    // Each line is 5 bytes, so a piece holds 5,000 bytes and the document 5,000,000.
    for (int i = 0; i < 1000; ++i) lines += "MSH|\r";
    for (int i = 0; i < 1000; ++i) doc.pieces.push_back(Bytes(lines));
    SessionOptions options;
    options.keepChunks = false;
    options.keepRecords = false;
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    hostkit::HostAllocator host;
    hostkit::SourceStream stream(&VirtualDocument::Fill, &doc);
    Session s;
    std::string why;
    ASSERT_TRUE(hl7check::RunSession(api, stream.Stream(), host, options, s, &why)) << why;
    // Each line is an MSH with only its separator: one empty MSH element.
    EXPECT_EQ(s.segmentCounts["MSH"], 1000000u);
    EXPECT_EQ(s.segmentCounts.size(), 1u);
    EXPECT_EQ(s.progress.back(), 100);
    std::printf("1,000,000 MSH lines: %zu chunks, %llu token bytes\n", s.chunkCount,
                static_cast<unsigned long long>(s.deliveredBytes));
}

TEST(LongInput, TenMegabyteFields) {
    const uint64_t tenMb = 10u << 20;
    VirtualDocument doc;
    // The long runs cover plain text, component separators, escape characters and a skipped
    // segment. The short text after each run shows whether the parser found its place again.
    doc.pieces = {Bytes("MSH|^~\\&|"), Repeat('A', tenMb), Bytes("|FAC|||||ADT^A01|C1|P|2.5\r"),
                  Bytes("PID|1||"), Repeat('X', tenMb), Bytes("|after\r"),
                  Bytes("OBX|1|TX|"), Repeat('^', tenMb), Bytes("|after\r"),
                  Bytes("NTE|1||"), Repeat('\\', tenMb), Bytes("|after\r"),
                  Bytes("ZZZ|"), Repeat('Z', tenMb), Bytes("\rPID|2||tail\r")};
    for (const int32_t chunkSize : {4096, 300}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize));
        const Session s = RunStreamed(doc, chunkSize);
        ASSERT_TRUE(s.documentBuilt);
        ASSERT_EQ(s.document.elements.size(), 5u);  // MSH, PID, OBX, NTE, PID; ZZZ skipped
        const hostkit::Element& msh = s.document.elements[0];
        // Child compares whole texts, so a field cut at 249 or 251 bytes would not match.
        EXPECT_NE(Child(msh, std::string(250, 'A')), nullptr) << "MSH-3 is not cut to 250 bytes";
        EXPECT_NE(Child(msh, "FAC"), nullptr) << "the field after a 10 MB field is lost";
        EXPECT_NE(Child(s.document.elements[1], std::string(250, 'X')), nullptr);
        EXPECT_NE(Child(s.document.elements[1], "after"), nullptr);
        EXPECT_NE(Child(s.document.elements[2], "after"), nullptr);
        EXPECT_NE(Child(s.document.elements[3], "after"), nullptr);
        EXPECT_NE(Child(s.document.elements[4], "tail"), nullptr);
        // The limit is 1 MiB and each run is 10 MiB, so keeping even one of them in host blocks
        // would exceed it.
        EXPECT_LT(s.hostPeakBytes, 1u << 20) << "the host holds more than the token stream";
    }
}

struct TwoGigabyteCase {
    const char* name;
    VirtualDocument doc;
    const char* lastSegment;  // the segment after the long line must still come out
};

std::vector<TwoGigabyteCase> TwoGigabyteCases() {
    // 2,147,483,648 is one more than the largest int32_t, so a signed 32-bit count of the line's
    // bytes would overflow.
    const uint64_t twoGb = 2ull << 30;
    return {
        {"field_in_MSH", {{Bytes("MSH|^~\\&|"), Repeat('A', twoGb), Bytes("|FAC\rPID|1||77\r")}}, "PID"},
        {"skipped_segment", {{Bytes("ZZZ|"), Repeat('z', twoGb), Bytes("\rPID|1||77\r")}}, "PID"},
        {"components_in_OBX", {{Bytes("OBX|1|TX|"), Repeat('^', twoGb), Bytes("\rNTE|1||x\r")}}, "NTE"},
        {"blanks", {{Repeat(' ', twoGb), Bytes("PID|1||77\r")}}, "PID"},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name as the parameter
// value.
void PrintTo(const TwoGigabyteCase& c, std::ostream* out) { *out << c.name; }

class TwoGigabyteLine : public ::testing::TestWithParam<TwoGigabyteCase> {};

TEST_P(TwoGigabyteLine, IsStreamedNotStored) {
    const TwoGigabyteCase& c = GetParam();
    // Read before the run, so that a peak reached by earlier tests is not charged to this one.
    const long rssBefore = PeakRssMb();
    const Session s = RunStreamed(c.doc, 4096);
    const long rssAfter = PeakRssMb();
    ASSERT_TRUE(s.documentBuilt);
    // Guards the call to back() below, which is undefined on an empty container.
    ASSERT_FALSE(s.document.elements.empty());
    EXPECT_EQ(s.document.elements.back().name, c.lastSegment);
    EXPECT_LT(s.hostPeakBytes, 1u << 20);
    // Holding the line anywhere would take 2 GB; the window is 4 KB.
    EXPECT_LT(rssAfter - rssBefore, 256) << "peak RSS grew by " << (rssAfter - rssBefore) << " MB";
    std::printf("%s: %llu bytes streamed, peak RSS %ld -> %ld MB\n", c.name,
                static_cast<unsigned long long>(c.doc.Size()), rssBefore, rssAfter);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(Streams, TwoGigabyteLine, ::testing::ValuesIn(TwoGigabyteCases()),
                         [](const ::testing::TestParamInfo<TwoGigabyteCase>& p) { return p.param.name; });

}  // namespace
