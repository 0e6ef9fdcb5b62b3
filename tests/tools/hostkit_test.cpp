// The host-side kit the other tests stand on: the tracking allocator, the
// memory stream and the token decoder. Decoder inputs are hand-written record
// bytes, so a decoder that agreed with a wrong writer would still fail here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/host_allocator.h"
#include "hostkit/module_loader.h"
#include "hostkit/out_of_memory.h"
#include "hostkit/source_stream.h"
#include "hostkit/token_decoder.h"

namespace {

using hostkit::HostAllocator;

// Calls the allocator exactly as the module does: the first argument is the
// address of the allocator-state slot.
void* Alloc(HostServices* services, uint32_t size) {
    return services->allocate(&services->allocatorState, size);
}
void Free(HostServices* services, void* block) { services->release(&services->allocatorState, block); }

// ---- HostAllocator, tracked ---------------------------------------------------

TEST(TrackedHost, CountsLiveBlocksAndFillsThemWithGarbage) {
    HostAllocator host;
    HostServices* s = host.Services();
    auto* a = static_cast<unsigned char*>(Alloc(s, 20));
    void* b = Alloc(s, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_NE(a[i], 0) << "byte " << i << " is cleared";
    EXPECT_EQ(host.LiveBlocks(), 2u);
    EXPECT_EQ(host.LiveBytes(), 120u);
    EXPECT_EQ(host.BlockSize(b), 100u);
    EXPECT_EQ(host.LargestRequest(), 100u);

    Free(s, b);
    EXPECT_FALSE(host.IsLive(b));
    EXPECT_EQ(host.LiveBytes(), 20u);
    EXPECT_EQ(host.PeakBytes(), 120u);
    EXPECT_EQ(host.Allocations(), 2u);
    EXPECT_EQ(host.Frees(), 1u);
    EXPECT_EQ(host.BadFrees(), 0u);
    EXPECT_TRUE(host.Errors().empty());
    // a is still live: the destructor must take it back.
}

TEST(TrackedHost, FailAtAndFailFromCountFromTheCall) {
    HostAllocator host;
    HostServices* s = host.Services();
    Free(s, Alloc(s, 8));  // requests before FailAt do not count

    host.FailAt(2);
    void* first = Alloc(s, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(Alloc(s, 8), nullptr);
    void* third = Alloc(s, 8);
    EXPECT_NE(third, nullptr);  // only the second one fails
    EXPECT_EQ(host.Failures(), 1u);

    host.FailFrom(2);
    void* next = Alloc(s, 8);
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(Alloc(s, 8), nullptr);
    EXPECT_EQ(Alloc(s, 8), nullptr);
    EXPECT_EQ(host.Failures(), 3u);
    host.FailFrom(0);
    void* again = Alloc(s, 8);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(host.LiveBlocks(), 4u);
}

TEST(TrackedHost, RefusesOversizeOverLimitAndZeroRequests) {
    HostAllocator host;
    HostServices* s = host.Services();
    host.SetLimit(UINT64_MAX);  // the oversize request is refused whatever the limit
    EXPECT_EQ(Alloc(s, HL7_OVERSIZE_REQUEST), nullptr);
    EXPECT_TRUE(host.Errors().empty());

    host.SetLimit(64);
    EXPECT_EQ(Alloc(s, 65), nullptr);
    void* fits = Alloc(s, 64);
    EXPECT_NE(fits, nullptr);

    EXPECT_EQ(Alloc(s, 0), nullptr);  // the module never needs an empty block
    EXPECT_EQ(host.Errors().size(), 1u);
    EXPECT_EQ(host.Failures(), 3u);
    EXPECT_EQ(host.LargestRequest(), HL7_OVERSIZE_REQUEST);
    EXPECT_EQ(host.LiveBlocks(), 1u);
}

TEST(TrackedHost, BadFreesAreRecordedNotFatal) {
    HostAllocator host;
    HostServices* s = host.Services();
    void* block = Alloc(s, 16);
    int local = 0;
    Free(s, block);
    Free(s, block);    // double free
    Free(s, &local);   // never handed out
    Free(s, nullptr);
    EXPECT_EQ(host.Frees(), 1u);
    EXPECT_EQ(host.BadFrees(), 3u);
    ASSERT_EQ(host.Errors().size(), 3u);
    EXPECT_NE(host.Errors()[0].find("double"), std::string::npos) << host.Errors()[0];
    EXPECT_EQ(host.Errors()[1].find("double"), std::string::npos) << host.Errors()[1];
    EXPECT_EQ(host.LiveBlocks(), 0u);
}

// ---- Streams ------------------------------------------------------------------

int32_t Read(HostStream* stream, std::string& into) {
    char buffer[HL7_READ_SIZE];
    const int32_t n = stream->read(stream, buffer, HL7_READ_SIZE);
    if (n > 0) into.append(buffer, static_cast<size_t>(n));
    return n;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST(SourceStream, ServesWholeReadsThenTheTailThenNothing) {
    const std::string data = Pattern(10000);
    hostkit::SourceStream m(data);
    std::string got;
    EXPECT_EQ(Read(m.Stream(), got), 4096);
    EXPECT_EQ(Read(m.Stream(), got), 4096);
    EXPECT_EQ(Read(m.Stream(), got), 10000 - 8192);
    EXPECT_EQ(Read(m.Stream(), got), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(m.Reads(), 4);
    EXPECT_EQ(m.Served(), 10000u);
}

TEST(SourceStream, ShortReadCutsOnlyTheChosenRead) {
    const std::string data = Pattern(10000);
    hostkit::SourceStream m(data);
    m.ShortReadAt(2, 100);
    std::string got;
    EXPECT_EQ(Read(m.Stream(), got), 4096);
    EXPECT_EQ(Read(m.Stream(), got), 100);
    EXPECT_EQ(Read(m.Stream(), got), 4096);  // later reads go on where it stopped
    EXPECT_EQ(got, data.substr(0, 4096 + 100 + 4096));
    EXPECT_EQ(m.Served(), 8292u);
}

TEST(SourceStream, WatchSeesEachServedByteOnceWhereTheModuleGetsIt) {
    // Also the bytes of a read cut short; nothing of a read that serves none.
    const std::string data = Pattern(10000);
    hostkit::SourceStream m(data);
    m.ShortReadAt(2, 100);
    struct Seen {
        std::string bytes;
        std::vector<const unsigned char*> where;
    } seen;
    m.WatchServed(
        [](void* user, const unsigned char* bytes, size_t count) {
            auto* s = static_cast<Seen*>(user);
            s->bytes.append(reinterpret_cast<const char*>(bytes), count);
            s->where.push_back(bytes);
        },
        &seen);
    std::vector<char> buffer(4096);
    std::vector<int32_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(m.Stream()->read(m.Stream(), buffer.data(), 4096));
    EXPECT_EQ(got, (std::vector<int32_t>{4096, 100, 4096, 10000 - 8292, 0}));
    EXPECT_EQ(seen.bytes, data);
    ASSERT_EQ(seen.where.size(), 4u);
    for (const unsigned char* where : seen.where) {
        EXPECT_EQ(where, reinterpret_cast<const unsigned char*>(buffer.data()));
    }
}

TEST(SourceStream, FileReadsInPiecesAsked) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(5000);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    std::rewind(file);
    hostkit::SourceStream f(file);
    std::string got;
    EXPECT_EQ(Read(f.Stream(), got), 4096);
    EXPECT_EQ(Read(f.Stream(), got), 5000 - 4096);
    EXPECT_EQ(Read(f.Stream(), got), 0);
    EXPECT_EQ(got, data);
    EXPECT_FALSE(f.Failed());
    std::fclose(file);
}

TEST(SourceStream, FileReadFromWhereItStandsIsWhole) {
    // A FILE already moved on (standard input redirected from a file that a
    // script has partly read): the rest is the document, not a file that
    // shrank.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(5000);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    ASSERT_EQ(std::fseek(file, 1000, SEEK_SET), 0);
    hostkit::SourceStream f(file);
    std::string got;
    EXPECT_EQ(Read(f.Stream(), got), 4000);
    EXPECT_EQ(Read(f.Stream(), got), 0);
    EXPECT_EQ(got, data.substr(1000));
    EXPECT_FALSE(f.Failed()) << f.Error();
    std::fclose(file);
}

// ---- Token decoder --------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

bool Decode(const Bytes& chunk, std::vector<hostkit::TokenRecord>& out, std::string* error,
            size_t index = 0) {
    return hostkit::DecodeChunk(chunk.data(), chunk.size(), index, out, error);
}

// One record of each kind, written out byte by byte from the record format.
const Bytes kEveryKind = {
    0x1F, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 'M', 'S', 'H',  // open MSH (13)
    0x03, 0x06, 0x00, 0x00, 0x00, 0x00,                                          // mark 0 (6)
    0x00, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 0x00, 0xFF,      // text (12)
    0x1B, 0x09, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,                        // charset (9)
    0x1F, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'M', 'S', 'H',  // close MSH (13)
};

TEST(Decoder, ReadsOneRecordOfEachKind) {
    std::vector<hostkit::TokenRecord> r;
    std::string error;
    ASSERT_TRUE(Decode(kEveryKind, r, &error, 7)) << error;
    ASSERT_EQ(r.size(), 5u);

    EXPECT_EQ(r[0].kind, TOKEN_ELEMENT);
    EXPECT_EQ(r[0].length, 13u);
    EXPECT_EQ(r[0].flag, 1);
    EXPECT_EQ(r[0].bytes, "MSH");
    EXPECT_EQ(r[0].chunk, 7u);

    EXPECT_EQ(r[1].kind, TOKEN_MARK);
    EXPECT_EQ(r[1].offset, 13u);
    EXPECT_EQ(r[1].flag, 0);

    EXPECT_EQ(r[2].kind, TOKEN_TEXT);
    EXPECT_EQ(r[2].offset, 19u);
    EXPECT_EQ(r[2].length, 12u);
    EXPECT_EQ(r[2].bytes, std::string("a\0\xFF", 3));

    EXPECT_EQ(r[3].kind, TOKEN_CHARSET);
    EXPECT_EQ(r[3].offset, 31u);  // odd offsets: no aligned loads
    EXPECT_EQ(r[3].charset, 0x04030201u);  // little-endian

    EXPECT_EQ(r[4].flag, 0);
    EXPECT_EQ(r[4].offset, 40u);

    EXPECT_EQ(hostkit::DescribeRecords(r),
              "ELEMENT open \"MSH\"\n"
              "MARK 0\n"
              "TEXT \"a\\x00\\xFF\"\n"
              "CHARSET 67305985\n"
              "ELEMENT close \"MSH\"\n");
}

TEST(Decoder, EmptyChunkHoldsNoRecords) {
    std::vector<hostkit::TokenRecord> r;
    std::string error;
    EXPECT_TRUE(hostkit::DecodeChunk(nullptr, 0, 0, r, &error));
    EXPECT_TRUE(r.empty());
}

struct BadChunk {
    const char* name;
    Bytes bytes;
    size_t goodBefore;  // records decoded before the bad one
};

const Bytes kMark = {0x03, 0x06, 0x00, 0x00, 0x00, 0x00};

Bytes After(const Bytes& head, const Bytes& tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(Decoder, RejectsBadFraming) {
    const BadChunk cases[] = {
        {"text length one more than its count", {0x00, 0x0A, 0, 0, 0, 0x00, 0, 0, 0, 'x'}, 0},
        {"text length below its header", {0x00, 0x08, 0, 0, 0, 0x00, 0, 0, 0}, 0},
        {"mark of length 7", {0x03, 0x07, 0, 0, 0, 0x00, 0x00}, 0},
        {"mark of length 5", {0x03, 0x05, 0, 0, 0}, 0},
        {"charset of length 10", {0x1B, 0x0A, 0, 0, 0, 0x07, 0, 0, 0, 0x00}, 0},
        {"charset of length 8", {0x1B, 0x08, 0, 0, 0, 0x07, 0, 0}, 0},
        {"element length one more than its name", {0x1F, 0x0C, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 'A', 'B'}, 0},
        {"element length below its header", {0x1F, 0x09, 0, 0, 0, 0x01, 0, 0, 0}, 0},
        {"element flag 2", {0x1F, 0x0B, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 'A'}, 0},
        {"text crossing the chunk end", {0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b'}, 0},
        {"mark payload past the chunk end", After(kMark, {0x03, 0x06, 0, 0, 0}), 1},
        {"huge record length", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF6, 0xFF, 0xFF, 0xFF}, 0},
        {"header cut after the length's first bytes", After(kMark, {0x1F, 0x0D, 0x00}), 1},
        {"lone kind byte", After(kMark, {0x03}), 1},
        {"unknown kind 1", {0x01, 0x06, 0, 0, 0, 0x00}, 0},
        {"unknown kind 0xFF after a good record", After(kMark, {0xFF, 0x06, 0, 0, 0, 0x00}), 1},
    };
    for (const BadChunk& c : cases) {
        std::vector<hostkit::TokenRecord> r;
        std::string error;
        EXPECT_FALSE(Decode(c.bytes, r, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(r.size(), c.goodBefore) << c.name;
    }
}

// Walking in place: the same framing checks, but a record of unknown kind is
// read by its length (for a host to skip) instead of failing the chunk.
TEST(Decoder, WalksInPlaceAndPassesUnknownKindsByLength) {
    const BadChunk cases[] = {
        {"text length below its header", {0x00, 0x08, 0, 0, 0, 0x00, 0, 0, 0}, 0},
        {"element flag 2", {0x1F, 0x0B, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 'A'}, 0},
        {"text crossing the chunk end", {0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b'}, 0},
        {"mark payload past the chunk end", After(kMark, {0x03, 0x06, 0, 0, 0}), 1},
        {"unknown kind with a length below a header", {0x63, 0x03, 0, 0, 0}, 0},
        {"unknown kind crossing the chunk end", After(kMark, {0x63, 0x08, 0, 0, 0, 0}), 1},
    };
    for (const BadChunk& c : cases) {
        size_t offset = 0, good = 0;
        hostkit::RecordView record;
        std::string error;
        bool ok = true;
        while (ok && offset < c.bytes.size()) {
            ok = hostkit::NextRecord(c.bytes.data(), c.bytes.size(), 0, offset, record, &error);
            if (ok) ++good;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(good, c.goodBefore) << c.name;
    }
    // A mark, a record of kind 99 and length 7, a text "ab": every record is
    // read, the middle one as unknown, and the walk ends at the chunk end.
    const std::vector<uint8_t> bytes = After(
        kMark, {0x63, 0x07, 0, 0, 0, 0xAA, 0xBB, 0x00, 0x0B, 0, 0, 0, 0x02, 0, 0, 0, 'a', 'b'});
    size_t offset = 0;
    hostkit::RecordView record;
    ASSERT_TRUE(hostkit::NextRecord(bytes.data(), bytes.size(), 0, offset, record, nullptr));
    EXPECT_TRUE(record.known);
    EXPECT_EQ(record.kind, TOKEN_MARK);
    ASSERT_TRUE(hostkit::NextRecord(bytes.data(), bytes.size(), 0, offset, record, nullptr));
    EXPECT_FALSE(record.known);
    EXPECT_EQ(record.kind, 0x63);
    EXPECT_EQ(record.length, 7u);
    EXPECT_EQ(record.offset, kMark.size());
    ASSERT_TRUE(hostkit::NextRecord(bytes.data(), bytes.size(), 0, offset, record, nullptr));
    EXPECT_EQ(record.kind, TOKEN_TEXT);
    EXPECT_EQ(std::string(record.bytes, record.size), "ab");
    EXPECT_EQ(offset, bytes.size());
}

// ---- HostAllocator, lean ------------------------------------------------------------

TEST(LeanHost, AccountsBlocksAndReusesItsSlabsWhenAllAreBack) {
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices* s = host.Services();
    void* a = Alloc(s, 100);
    void* b = Alloc(s, 5u << 20);  // larger than a slab: a slab of its own
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % HL7_HOST_ALLOCATION_ALIGNMENT, 0u);
    std::memset(b, 0x5A, 5u << 20);
    EXPECT_EQ(host.LiveBlocks(), 2u);
    EXPECT_EQ(host.LiveBytes(), 100u + (5u << 20));
    Free(s, b);
    EXPECT_EQ(host.LiveBlocks(), 1u);
    EXPECT_EQ(host.PeakBytes(), 100u + (5u << 20));
    Free(s, a);
    EXPECT_EQ(host.LiveBlocks(), 0u);
    EXPECT_EQ(host.LiveBytes(), 0u);
    // Everything went back: the next document starts at the first block again.
    void* again = Alloc(s, 100);
    EXPECT_EQ(again, a);
    Free(s, again);
    EXPECT_TRUE(host.Errors().empty());
    EXPECT_EQ(Alloc(s, HL7_OVERSIZE_REQUEST), nullptr);
}

TEST(LeanHost, ManySlabsAreEachHandedOutOnce) {
    // 48 MiB in blocks of 60 KiB: a dozen slabs, each block near a slab's
    // end going to the next one. Every block keeps its own bytes (no slab is
    // handed out twice or reused while live), and fresh slabs read as zero
    // before they are written.
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices* s = host.Services();
    constexpr uint32_t kBlock = 60u << 10;
    std::vector<unsigned char*> blocks;
    for (size_t i = 0; i < (48u << 20) / kBlock; ++i) {
        auto* p = static_cast<unsigned char*>(Alloc(s, kBlock));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p[0] | p[kBlock / 2] | p[kBlock - 1], 0) << "block " << i;
        std::memset(p, static_cast<int>(i & 0xFF), kBlock);
        blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const unsigned char want = static_cast<unsigned char>(i & 0xFF);
        ASSERT_EQ(blocks[i][0], want) << "block " << i;
        ASSERT_EQ(blocks[i][kBlock - 1], want) << "block " << i;
    }
    EXPECT_EQ(host.LiveBlocks(), blocks.size());
    for (unsigned char* p : blocks) Free(s, p);
    EXPECT_EQ(host.LiveBlocks(), 0u);
    EXPECT_TRUE(host.Errors().empty());
    // The next document starts again at the first block.
    void* again = Alloc(s, kBlock);
    EXPECT_EQ(again, blocks.front());
    Free(s, again);
}

TEST(LeanHost, BadFreesAreRecordedNotFatal) {
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices* s = host.Services();
    void* keep = Alloc(s, 32);
    void* block = Alloc(s, 16);
    int local = 0;
    Free(s, block);
    Free(s, block);                                 // double free
    Free(s, &local);                                // never handed out
    Free(s, static_cast<char*>(keep) + 8);          // inside a live block
    Free(s, nullptr);
    EXPECT_EQ(Alloc(s, 0), nullptr);                // never asked for by the module
    EXPECT_EQ(host.BadFrees(), 4u);
    ASSERT_EQ(host.Errors().size(), 5u);
    EXPECT_NE(host.Errors()[0].find("double"), std::string::npos) << host.Errors()[0];
    EXPECT_NE(host.Errors()[1].find("unknown"), std::string::npos) << host.Errors()[1];
    EXPECT_NE(host.Errors()[2].find("unknown"), std::string::npos) << host.Errors()[2];
    EXPECT_EQ(host.LiveBlocks(), 1u);
    host.ResetCounts();
    EXPECT_TRUE(host.Errors().empty());
    EXPECT_EQ(host.BadFrees(), 0u);
    Free(s, keep);
    EXPECT_EQ(host.LiveBlocks(), 0u);
}

// ---- Document tree ------------------------------------------------------------

TEST(Decoder, BuildsTreeJoiningTextAcrossChunks) {
    const Bytes chunk0 = {
        0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'M', 'S', 'H',       // open MSH
        0x1F, 0x0B, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 'F',                 // open F
        0x03, 0x06, 0, 0, 0, 0x00,                                     // mark 0
        0x00, 0x0B, 0, 0, 0, 0x02, 0, 0, 0, 'a', 'b',                  // text "ab"
    };
    const Bytes chunk1 = {
        0x00, 0x0B, 0, 0, 0, 0x02, 0, 0, 0, 'c', 'd',                  // text "cd"
        0x1F, 0x0B, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 'F',                 // close F
        0x1B, 0x09, 0, 0, 0, 0x35, 0, 0, 0,                            // charset 53
        0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'M', 'S', 'H',       // close MSH
        0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'P', 'I', 'D',       // open PID
        0x1F, 0x0B, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 'E',                 // open E
        0x00, 0x09, 0, 0, 0, 0x00, 0, 0, 0,                            // text "" (count 0)
        0x1F, 0x0B, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 'E',                 // close E
        0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'P', 'I', 'D',       // close PID
        0x1B, 0x09, 0, 0, 0, 0x07, 0, 0, 0,                            // charset 7
    };
    std::vector<hostkit::TokenRecord> r;
    std::string error;
    ASSERT_TRUE(Decode(chunk0, r, &error, 0)) << error;
    ASSERT_TRUE(Decode(chunk1, r, &error, 1)) << error;

    hostkit::Document doc;
    ASSERT_TRUE(hostkit::BuildDocument(r, doc, &error)) << error;
    ASSERT_EQ(doc.elements.size(), 2u);
    const hostkit::Element& msh = doc.elements[0];
    EXPECT_EQ(msh.name, "MSH");
    EXPECT_FALSE(msh.hasText);
    ASSERT_EQ(msh.children.size(), 1u);
    EXPECT_EQ(msh.children[0].name, "F");
    EXPECT_EQ(msh.children[0].text, "abcd");
    EXPECT_TRUE(msh.children[0].hasText);
    EXPECT_EQ(msh.children[0].marks, std::vector<uint8_t>{0});

    const hostkit::Element& pid = doc.elements[1];
    ASSERT_EQ(pid.children.size(), 1u);
    EXPECT_TRUE(pid.children[0].hasText);  // an empty text record still counts
    EXPECT_EQ(pid.children[0].text, "");
    EXPECT_TRUE(pid.children[0].marks.empty());

    EXPECT_EQ(doc.charsets, (std::vector<uint32_t>{53, 7}));
    EXPECT_EQ(doc.charsetPositions, (std::vector<size_t>{0, 2}));  // MSH still open at 53
}

hostkit::TokenRecord Rec(uint8_t kind, uint8_t flag, const std::string& bytes) {
    hostkit::TokenRecord r;
    r.kind = kind;
    r.flag = flag;
    r.bytes = bytes;
    return r;
}

TEST(Decoder, RejectsBadTrees) {
    const auto open = [](const char* n) { return Rec(TOKEN_ELEMENT, HL7_ELEMENT_OPEN, n); };
    const auto close = [](const char* n) { return Rec(TOKEN_ELEMENT, HL7_ELEMENT_CLOSE, n); };
    const struct {
        const char* name;
        std::vector<hostkit::TokenRecord> records;
    } cases[] = {
        {"close with nothing open", {close("MSH")}},
        {"close of another name", {open("MSH"), open("A"), close("MSH")}},
        {"never closed", {open("MSH"), open("A"), close("A")}},
        {"text outside every element", {Rec(TOKEN_TEXT, 0, "x")}},
        {"mark outside every element", {open("A"), close("A"), Rec(TOKEN_MARK, 0, "")}},
    };
    for (const auto& c : cases) {
        hostkit::Document doc;
        std::string error;
        EXPECT_FALSE(hostkit::BuildDocument(c.records, doc, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// ---- Loader ---------------------------------------------------------------------

TEST(HostkitLoader, MissingModuleReportsAnError) {
    hostkit::ModuleLoader loader;
    EXPECT_FALSE(loader.Load(hostkit::ExecutableDirectory() + "no-such-module.so"));
    EXPECT_FALSE(loader.Error().empty());
    EXPECT_EQ(loader.Api().create, nullptr);
    const std::string dir = hostkit::ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(dir.back() == '/' || dir.back() == '\\') << dir;
}

// ---- Out of memory ---------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define HL7TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define HL7TEST_SANITIZED 1
#  endif
#endif

TEST(OutOfMemory, OneMessageAndStatusFour) {
    EXPECT_EXIT(
        {
            hostkit::ExitOnOutOfMemory("some-tool");
            hostkit::OutOfMemory();
        },
        ::testing::ExitedWithCode(4), "^some-tool: out of memory\n$");
#if !defined(HL7TEST_SANITIZED)
    // A failed operator new ends the process the same way instead of
    // throwing (a sanitizer's allocator reports such a request itself).
    EXPECT_EXIT(
        {
            hostkit::ExitOnOutOfMemory("some-tool");
            // Blocks of half the address space: the first fails on a 64-bit
            // system, the second on a 32-bit one.
            volatile size_t huge = static_cast<size_t>(PTRDIFF_MAX);
            for (int i = 0; i < 4; ++i) std::printf("%p\n", static_cast<void*>(new char[huge]));
        },
        ::testing::ExitedWithCode(4), "^some-tool: out of memory\n$");
#endif
}

}  // namespace
