// CTokenWriter: record bytes, the room rules that decide which chunk a record
// goes into, text splitting in unicode and multibyte mode, chunk delivery with
// progress, and the handling of tiny chunk sizes and host allocation failures.
// Expected bytes are written out by hand from the record format; the chunk
// chain is read straight from host memory and decoded with the host kit's
// decoder, which knows nothing of the writer.
#include "output/token_writer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/token_decoder.h"
#include "hostkit/host_allocator.h"

namespace hl7 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Repeat(char c, size_t n) {
    return Bytes(n, static_cast<uint8_t>(c));
}

std::string Times(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Sets a locale for one test and always puts "C" back.
class LocaleGuard {
public:
    explicit LocaleGuard(const char* name) {
#ifdef HL7_LOCALE_DIR
        // ctest sets LOCPATH; this lets the binary also find the generated
        // locales when it is run by hand.
        if (std::getenv("LOCPATH") == nullptr) setenv("LOCPATH", HL7_LOCALE_DIR, 0);
#endif
        ok_ = std::setlocale(LC_ALL, name) != nullptr && Decodes();
    }
    ~LocaleGuard() {
        std::setlocale(LC_ALL, "C");
    }
    bool ok() const {
        return ok_;
    }

private:
    // A multibyte locale can be set and still decode nothing: its C library
    // converts characters through modules it loads at run time, and a
    // cross-compiler's runtime under qemu has none. Such a locale counts as
    // missing. One of these two-byte characters (UTF-8, Shift JIS, GBK) is
    // valid in each multibyte locale the tests use.
    static bool Decodes() {
        if (MB_CUR_MAX == 1) return true;
        for (const char* probe : {"\xC3\xA9", "\x82\xA0", "\xB0\xA1"}) {
            std::mblen(nullptr, 0);
            if (std::mblen(probe, 2) == 2) return true;
        }
        return false;
    }

    bool ok_ = false;
};

#define HL7_USE_LOCALE(guard, name)                                             \
    LocaleGuard guard(name);                                                    \
    if (!guard.ok())                                                            \
    GTEST_SKIP() << "locale " << (name) << " is not available (LOCPATH="        \
                 << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "unset") \
                 << ") or decodes nothing; the hl7_locales test fixture generates it with localedef"

// Names a parameterized case after its table row.
struct {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
} CaseName;

// Walks the chain in host memory, checking its invariants, and returns the
// used bytes of every chunk.
std::vector<Bytes> ChunkBytes(const CTokenWriter& writer, const hostkit::HostAllocator& host) {
    std::vector<Bytes> chunks;
    int32_t index = 0;
    for (const TokenChunk* c = writer.FirstChunk(); c != nullptr; c = c->next, ++index) {
        EXPECT_EQ(c->index, index);
        EXPECT_LE(c->data, c->writePos);
        EXPECT_LE(c->writePos, c->end);
        EXPECT_EQ(c->end - c->data, writer.ChunkSize());
        EXPECT_EQ(host.BlockSize(c), sizeof(TokenChunk));
        EXPECT_EQ(host.BlockSize(c->data), static_cast<size_t>(writer.ChunkSize()));
        chunks.emplace_back(c->data, c->writePos);
    }
    EXPECT_EQ(index, writer.ChunkCount());
    return chunks;
}

std::vector<hostkit::TokenRecord> Decode(const std::vector<Bytes>& chunks) {
    std::vector<hostkit::TokenRecord> records;
    for (size_t i = 0; i < chunks.size(); ++i) {
        std::string error;
        EXPECT_TRUE(hostkit::DecodeChunk(chunks[i].data(), chunks[i].size(), i, records, &error)) << error;
    }
    return records;
}

class TokenWriter : public ::testing::Test {
protected:
    void TearDown() override {
        writer_.FreeChunks();
        EXPECT_EQ(host_.LiveBlocks(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
        for (const std::string& e : host_.Errors()) ADD_FAILURE() << "host: " << e;
    }

    std::vector<Bytes> Chunks() { return ChunkBytes(writer_, host_); }
    std::vector<hostkit::TokenRecord> Records() { return Decode(Chunks()); }

    // Leaves `room` bytes in the current chunk with one text record before
    // it; room == chunk size opens an empty chunk; room < 0 leaves no chunk.
    void LeaveRoom(int32_t room) {
        const int32_t size = writer_.ChunkSize();
        if (room < 0) return;
        if (room == size) {
            ASSERT_TRUE(writer_.NewChunk());
        } else {
            ASSERT_GE(size - room - 9, 0) << "room too large for a text filler";
            std::string filler(static_cast<size_t>(size - room - 9), '.');
            writer_.WriteText(static_cast<int32_t>(filler.size()), filler.data());
        }
        ASSERT_EQ(writer_.ChunkCount(), 1);
        const TokenChunk* c = writer_.FirstChunk();
        ASSERT_EQ(c->end - c->writePos, room);
    }

    hostkit::HostAllocator host_;
    CTokenWriter writer_{CHostServices(host_.Services())};
};

// ---- Record bytes -----------------------------------------------------------

struct RecordCase {
    const char* name;
    std::function<void(CTokenWriter&)> write;
    Bytes want;
};
void PrintTo(const RecordCase& row, std::ostream* os) {
    *os << row.name;
}

const std::string kName300(300, 'x');

const RecordCase kRecordCases[] = {
    {"OpenElement",
     [](CTokenWriter& w) { w.OpenElement(3, "PID"); },
     {0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'P', 'I', 'D'}},
    {"CloseElement",
     [](CTokenWriter& w) { w.CloseElement(3, "PID"); },
     {0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'P', 'I', 'D'}},
    {"EmptyElementName",
     [](CTokenWriter& w) { w.OpenElement(0, ""); },
     {0x1F, 0x0A, 0, 0, 0, 0x01, 0, 0, 0, 0}},
    {"LongElementName", [](CTokenWriter& w) { w.OpenElement(300, kName300.data()); },
     Concat({{0x1F, 0x36, 0x01, 0, 0, 0x01, 0x2C, 0x01, 0, 0}, Repeat('x', 300)})},
    {"MarkZero", [](CTokenWriter& w) { w.WriteMark(0); }, {0x03, 0x06, 0, 0, 0, 0x00}},
    {"MarkValue", [](CTokenWriter& w) { w.WriteMark(0xAB); }, {0x03, 0x06, 0, 0, 0, 0xAB}},
    {"CharsetUnicode",
     [](CTokenWriter& w) { w.WriteCharset(CHARSET_UNICODE); },
     {0x1B, 0x09, 0, 0, 0, 0x35, 0, 0, 0}},
    {"CharsetByteOrder",
     [](CTokenWriter& w) { w.WriteCharset(0x12345678u); },
     {0x1B, 0x09, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}},
    {"Text",
     [](CTokenWriter& w) { w.WriteText(3, "Doe"); },
     {0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, 'D', 'o', 'e'}},
    {"TextWithNul",
     [](CTokenWriter& w) { w.WriteText(3, "a\0b"); },
     {0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, 'a', 0, 'b'}},
    {"ZeroLengthText", [](CTokenWriter& w) { w.WriteText(0, ""); }, {0x00, 0x09, 0, 0, 0, 0, 0, 0, 0}},
    {"NegativeLengthText", [](CTokenWriter& w) { w.WriteText(-1, "abc"); }, {}},
    {"FieldSequence",
     [](CTokenWriter& w) {
         w.OpenElement(4, "Name");
         w.WriteMark(0);
         w.WriteText(3, "Doe");
         w.CloseElement(4, "Name");
     },
     {0x1F, 0x0E, 0, 0, 0, 0x01, 0x04, 0, 0, 0,   'N', 'a', 'm', 'e',  //
      0x03, 0x06, 0, 0, 0, 0x00,                                       //
      0x00, 0x0C, 0, 0, 0, 0x03, 0,    0, 0, 'D', 'o', 'e',            //
      0x1F, 0x0E, 0, 0, 0, 0x00, 0x04, 0, 0, 0,   'N', 'a', 'm', 'e'}},
};

class TokenWriterRecord : public TokenWriter, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(TokenWriterRecord, WritesExactBytes) {
    GetParam().write(writer_);
    Bytes all;
    for (const Bytes& chunk : Chunks()) all.insert(all.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(all, GetParam().want);
    EXPECT_LE(writer_.ChunkCount(), 1);
    EXPECT_FALSE(writer_.LostRecords());
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterRecord, ::testing::ValuesIn(kRecordCases), CaseName);

// ---- Room rules for fixed-shape records --------------------------------------

struct RoomCase {
    const char* name;
    std::function<void(CTokenWriter&)> write;
    int32_t size;  // the record's size
    int32_t room;  // room left in the current chunk before the write
};
void PrintTo(const RoomCase& row, std::ostream* os) {
    *os << row.name;
}

const RoomCase kRoomCases[] = {
    {"ElementExactFit", [](CTokenWriter& w) { w.OpenElement(3, "PID"); }, 13, 13},
    {"ElementOneShort", [](CTokenWriter& w) { w.OpenElement(3, "PID"); }, 13, 12},
    {"CloseElementOneShort", [](CTokenWriter& w) { w.CloseElement(3, "PID"); }, 13, 12},
    {"MarkExactFit", [](CTokenWriter& w) { w.WriteMark(0); }, 6, 6},
    {"MarkOneShort", [](CTokenWriter& w) { w.WriteMark(0); }, 6, 5},
    {"CharsetExactFit", [](CTokenWriter& w) { w.WriteCharset(CHARSET_ASCII); }, 9, 9},
    {"CharsetOneShort", [](CTokenWriter& w) { w.WriteCharset(CHARSET_ASCII); }, 9, 8},
};

class TokenWriterRoom : public TokenWriter, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(TokenWriterRoom, ExactFitStaysOneByteShortMovesOn) {
    const RoomCase& c = GetParam();
    writer_.SetChunkSize(64);
    LeaveRoom(c.room);
    c.write(writer_);

    const bool fits = c.size <= c.room;
    const std::vector<Bytes> chunks = Chunks();
    ASSERT_EQ(chunks.size(), fits ? 1u : 2u);
    if (fits) {
        EXPECT_EQ(chunks[0].size(), 64u);  // full
    } else {
        EXPECT_EQ(chunks[0].size(), static_cast<size_t>(64 - c.room));  // room stays empty
        EXPECT_EQ(chunks[1].size(), static_cast<size_t>(c.size));
    }
    const std::vector<hostkit::TokenRecord> records = Decode(chunks);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].length, static_cast<uint32_t>(c.size));
    EXPECT_EQ(records[1].chunk, fits ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterRoom, ::testing::ValuesIn(kRoomCases), CaseName);

// ---- Text placement and splitting --------------------------------------------

struct TextCase {
    const char* name;
    const char* locale;  // "C" unless a multibyte locale is under test
    bool unicode;
    int32_t chunkSize;
    int32_t room;  // room in the current chunk first; -1: no chunk yet
    std::string text;
    std::vector<size_t> parts;  // byte counts of the TOKEN_TEXT records, in order
    int32_t firstChunk;         // chunk of the first part; each later part opens the next
};
void PrintTo(const TextCase& row, std::ostream* os) {
    *os << row.name;
}

// 200 bytes; in "C" every byte is one character, high bytes and NUL too.
const std::string kAscii200 = Times(std::string("0123456789\x82\xA0\xFF\x80\0abcde", 20), 10);
const std::string kSjis60 = Times("\x82\xA0", 60);               // hiragana A, 2 bytes each
const std::string kSjisBackslash = "A" + Times("\x95\x5C", 40);  // trail byte 0x5C is '\' alone
const std::string kGbk60 = Times("\xD6\xD0", 60);                // zhong, 2 bytes each
const std::string kUtf8x40 = Times("\xE4\xB8\xAD", 40);          // zhong, 3 bytes each
// Whole characters mixed with NUL, invalid bytes and a character cut off at
// the end of the text; each of those counts as one byte.
const std::string kUtf8Broken("\xE4\xB8\xAD\0\xFF\xE4\xB8\xAD\x80\0\0\xE4\xB8\xAD\xFE\xE4\xB8", 17);
const std::string kSjisBroken("\x82\xA0\0\xFF\x82\xA0\x82\xA0\0\x82", 10);

const TextCase kTextCases[] = {
    {"FitsCurrentChunk", "C", false, 64, 30, "abc", {3}, 0},
    {"ZeroLengthTextFits", "C", false, 64, 9, "", {0}, 0},
    {"WholeIntoNewChunkWhenRoomTooSmall", "C", false, 4096, 50, std::string(100, 'w'), {100}, 1},
    {"ChunkSizedRecordIntoFirstChunk", "C", false, 64, -1, std::string(55, 'e'), {55}, 0},
    {"ChunkSizedRecordIntoEmptyChunk", "C", false, 64, 64, std::string(55, 'e'), {55}, 0},
    {"ChunkSizedRecordSplitAfterRecord", "C", false, 64, 50, std::string(55, 'e'), {41, 14}, 0},
    {"SplitFillsRoomThenFreshChunks", "C", false, 64, 30, kAscii200, {21, 55, 55, 55, 14}, 0},
    {"SplitSkipsRoomOfNine", "C", false, 64, 9, kAscii200, {55, 55, 55, 35}, 1},
    {"SplitUsesRoomOfTen", "C", false, 64, 10, kAscii200, {1, 55, 55, 55, 34}, 0},
    {"UnicodeRoomTwenty", "C", true, 64, 20, std::string(100, 'u'), {10, 54, 36}, 0},
    {"UnicodeRoomTen", "C", true, 64, 10, std::string(100, 'u'), {54, 46}, 1},
    {"UnicodeOddLastPart", "C", true, 64, 20, std::string(101, 'u'), {10, 54, 37}, 0},
    {"UnicodeChunkEleven", "C", true, 11, -1, "abcde", {2, 2, 1}, 0},
    {"ShiftJisCharacterPastAvailStartsNextRecord", "ja_JP.SJIS", false, 64, 20, kSjis60, {10, 54, 54, 2}, 0},
    {"ShiftJisBackslashTrailByte", "ja_JP.SJIS", false, 64, 20, kSjisBackslash, {11, 54, 16}, 0},
    {"ShiftJisNulInvalidAndCutOff", "ja_JP.SJIS", false, 16, -1, kSjisBroken, {6, 4}, 0},
    {"GbkCharacterPastAvailStartsNextRecord", "zh_CN.GBK", false, 64, 20, kGbk60, {10, 54, 54, 2}, 0},
    {"Utf8ThreeByteCharactersKeptWhole", "C.UTF-8", false, 64, 20, kUtf8x40, {9, 54, 54, 3}, 0},
    {"Utf8NulInvalidAndCutOff", "C.UTF-8", false, 16, -1, kUtf8Broken, {5, 6, 6}, 0},
    {"ChunkTenOneByteEach", "C", false, 10, -1, "abcde", {1, 1, 1, 1, 1}, 0},
};

class TokenWriterText : public TokenWriter, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TokenWriterText, PartsAndChunks) {
    const TextCase& c = GetParam();
    HL7_USE_LOCALE(locale, c.locale);
    writer_.SetChunkSize(c.chunkSize);
    writer_.SetUnicode(c.unicode);
    LeaveRoom(c.room);
    const size_t before = writer_.FirstChunk() ? Records().size() : 0;

    writer_.WriteText(static_cast<int32_t>(c.text.size()), c.text.data());

    const std::vector<Bytes> chunks = Chunks();
    const std::vector<hostkit::TokenRecord> records = Decode(chunks);
    ASSERT_EQ(records.size(), before + c.parts.size());
    std::string joined;
    for (size_t i = 0; i < c.parts.size(); ++i) {
        const hostkit::TokenRecord& r = records[before + i];
        SCOPED_TRACE("part " + std::to_string(i));
        EXPECT_EQ(r.kind, TOKEN_TEXT);
        EXPECT_EQ(r.bytes.size(), c.parts[i]);
        EXPECT_EQ(r.chunk, static_cast<size_t>(c.firstChunk) + i);
        joined += r.bytes;
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(writer_.ChunkCount(), c.firstChunk + static_cast<int32_t>(c.parts.size()));
    if (c.room >= 0 && c.firstChunk == 1) {
        // The room left in the first chunk is never filled.
        EXPECT_EQ(chunks[0].size(), static_cast<size_t>(c.chunkSize - c.room));
    }
    EXPECT_FALSE(writer_.LostRecords());
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterText, ::testing::ValuesIn(kTextCases), CaseName);

// ---- Chunk sizes too small for a record ---------------------------------------

struct TinyCase {
    const char* name;
    const char* locale;
    bool unicode;
    int32_t chunkSize;
    std::function<void(CTokenWriter&)> write;
    Bytes want;  // every chunk's bytes, in order
    int32_t chunks;
};
void PrintTo(const TinyCase& row, std::ostream* os) {
    *os << row.name;
}

const TinyCase kTinyCases[] = {
    {"ElementLargerThanChunk", "C", false, 12, [](CTokenWriter& w) { w.OpenElement(3, "PID"); }, {}, 0},
    {"ElementDroppedMarkKept",
     "C",
     false,
     12,
     [](CTokenWriter& w) {
         w.OpenElement(3, "PID");
         w.WriteMark(7);
     },
     {0x03, 0x06, 0, 0, 0, 0x07},
     1},
    {"ChunkNineHoldsEmptyTextAndCharsetOnly",
     "C",
     false,
     9,
     [](CTokenWriter& w) {
         w.WriteText(0, "");
         w.WriteCharset(CHARSET_ASCII);
         w.WriteText(2, "ab");  // no room for a character beyond the header
     },
     {0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x1B, 0x09, 0, 0, 0, 0x07, 0, 0, 0},
     2},
    {"ChunkTenUnicodeHoldsNoUnit", "C", true, 10, [](CTokenWriter& w) { w.WriteText(4, "abcd"); }, {}, 0},
    {"ChunkTenShiftJisDropsDoubleByteRest",
     "ja_JP.SJIS",
     false,
     10,
     [](CTokenWriter& w) { w.WriteText(3, "A\x82\xA0"); },
     {0x00, 0x0A, 0, 0, 0, 0x01, 0, 0, 0, 'A'},
     1},
    {"ChunkZero",
     "C",
     false,
     0,
     [](CTokenWriter& w) {
         w.OpenElement(3, "PID");
         w.WriteMark(0);
         w.WriteCharset(CHARSET_ASCII);
         w.WriteText(0, "");
         w.WriteText(5, "abcde");
         w.CloseElement(3, "PID");
     },
     {},
     0},
    {"ChunkNegative",
     "C",
     false,
     -1,
     [](CTokenWriter& w) {
         w.OpenElement(3, "PID");
         w.WriteMark(0);
         w.WriteCharset(CHARSET_ASCII);
         w.WriteText(0, "");
         w.WriteText(5, "abcde");
         w.CloseElement(3, "PID");
     },
     {},
     0},
};

class TokenWriterTiny : public TokenWriter, public ::testing::WithParamInterface<TinyCase> {};

TEST_P(TokenWriterTiny, DropsWhatNoChunkCanHold) {
    const TinyCase& c = GetParam();
    HL7_USE_LOCALE(locale, c.locale);
    writer_.SetChunkSize(c.chunkSize);
    writer_.SetUnicode(c.unicode);
    c.write(writer_);

    Bytes all;
    for (const Bytes& chunk : Chunks()) {
        EXPECT_FALSE(chunk.empty()) << "an empty chunk was made";
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(all, c.want);
    EXPECT_EQ(writer_.ChunkCount(), c.chunks);
    EXPECT_EQ(host_.Allocations(), 2u * static_cast<uint64_t>(c.chunks));
    EXPECT_FALSE(writer_.LostRecords());  // a size problem, not an allocation failure
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterTiny, ::testing::ValuesIn(kTinyCases), CaseName);

TEST_F(TokenWriter, NewChunkRefusesNonPositiveSizeWithoutAsking) {
    for (int32_t size : {0, -1, INT32_MIN}) {
        writer_.SetChunkSize(size);
        EXPECT_FALSE(writer_.NewChunk()) << size;
    }
    EXPECT_EQ(host_.Allocations(), 0u);
    EXPECT_EQ(writer_.ChunkCount(), 0);
    EXPECT_FALSE(writer_.LostRecords());
}

// ---- Host allocation failures ------------------------------------------------

struct FailCase {
    const char* name;
    std::function<void(CTokenWriter&)> write;
};
void PrintTo(const FailCase& row, std::ostream* os) {
    *os << row.name;
}

const FailCase kFailCases[] = {
    {"Element", [](CTokenWriter& w) { w.OpenElement(3, "PID"); }},
    {"Mark", [](CTokenWriter& w) { w.WriteMark(0); }},
    {"Charset", [](CTokenWriter& w) { w.WriteCharset(CHARSET_ASCII); }},
    {"Text", [](CTokenWriter& w) { w.WriteText(3, "Doe"); }},
    {"LongText", [](CTokenWriter& w) { w.WriteText(100, std::string(100, 'l').data()); }},
};

class TokenWriterFail : public ::testing::TestWithParam<FailCase> {};

TEST_P(TokenWriterFail, FailedChunkDropsRecordAndTheHostIsNotAskedAgain) {
    // Request 1 is the chunk header, request 2 its data block.
    for (uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE("failing request " + std::to_string(failing));
        hostkit::HostAllocator host;
        CTokenWriter writer{CHostServices(host.Services())};
        writer.SetChunkSize(64);
        host.FailAt(failing);

        GetParam().write(writer);
        EXPECT_EQ(host.Failures(), 1u);  // the injected failure was hit
        EXPECT_EQ(host.Allocations(), failing);
        EXPECT_TRUE(writer.LostRecords());
        EXPECT_EQ(writer.ChunkCount(), 0);
        EXPECT_EQ(writer.FirstChunk(), nullptr);
        EXPECT_EQ(host.LiveBlocks(), 0u);  // a header whose data failed went back

        // The host would give memory now, but a refusal is final for the
        // document: the next records are dropped without asking it.
        GetParam().write(writer);
        writer.OpenElement(3, "OBX");
        EXPECT_FALSE(writer.NewChunk());
        EXPECT_EQ(host.Allocations(), failing);
        EXPECT_EQ(writer.ChunkCount(), 0);
        EXPECT_EQ(writer.FirstChunk(), nullptr);
        writer.FreeChunks();
        EXPECT_EQ(host.LiveBlocks(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
        EXPECT_TRUE(host.Errors().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterFail, ::testing::ValuesIn(kFailCases), CaseName);

TEST_F(TokenWriter, FailureInsideSplitKeepsWrittenPartsAndDropsRest) {
    writer_.SetChunkSize(64);
    LeaveRoom(30);
    host_.FailAt(3);  // header of the third chunk, after chunk 1 was made
    const std::string text(200, 's');
    writer_.WriteText(200, text.data());

    EXPECT_TRUE(writer_.LostRecords());
    std::vector<hostkit::TokenRecord> records = Records();
    ASSERT_EQ(records.size(), 3u);  // filler, 21 bytes in chunk 0, 55 in chunk 1
    EXPECT_EQ(records[1].bytes, std::string(21, 's'));
    EXPECT_EQ(records[2].bytes, std::string(55, 's'));
    EXPECT_EQ(records[2].chunk, 1u);
    EXPECT_EQ(writer_.ChunkCount(), 2);

    // Chunk 1 is full. The host would give memory again, but is not asked:
    // a record that needs a fresh chunk is dropped.
    const uint64_t asked = host_.Allocations();
    writer_.WriteMark(0);
    writer_.WriteText(200, text.data());
    EXPECT_EQ(host_.Allocations(), asked);
    EXPECT_EQ(writer_.ChunkCount(), 2);
    EXPECT_EQ(Records().size(), 3u);
}

TEST_F(TokenWriter, NothingIsWrittenWhileTheHostRefusesMemory) {
    writer_.SetChunkSize(32);
    writer_.OpenElement(3, "PID");  // chunk 0: 13 bytes, room 19
    host_.FailFrom(1);
    writer_.WriteText(15, std::string(15, 't').data());  // needs a fresh chunk: dropped
    writer_.OpenElement(20, "ABCDEFGHIJKLMNOPQRST");     // 30 bytes: dropped
    writer_.WriteMark(0);                                // fits chunk 0: room 13
    writer_.WriteText(40, std::string(40, 'u').data());  // split: 4 bytes there, rest dropped
    writer_.WriteCharset(CHARSET_ASCII);                 // chunk 0 is full: dropped

    EXPECT_TRUE(writer_.LostRecords());
    EXPECT_EQ(writer_.ChunkCount(), 1);
    const std::vector<Bytes> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], Concat({{0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'P', 'I', 'D'},
                                 {0x03, 0x06, 0, 0, 0, 0x00},
                                 {0x00, 0x0D, 0, 0, 0, 0x04, 0, 0, 0, 'u', 'u', 'u', 'u'}}));
}

// ---- Delivery -----------------------------------------------------------------

TEST_F(TokenWriter, FreshWriterHasNoChunkAndDeliversNothing) {
    EXPECT_EQ(writer_.ChunkSize(), 4096);
    EXPECT_FALSE(writer_.Unicode());
    EXPECT_EQ(writer_.ChunkCount(), 0);
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t* cursor = buffer;
    uint32_t count = 12345;
    int32_t progress = -7;
    writer_.DeliverChunk(&cursor, &count, &progress);
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(count, 12345u);
    EXPECT_EQ(progress, -7);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(host_.Allocations(), 0u);
}

TEST_F(TokenWriter, DeliversUsedBytesOfEachChunkThenNothing) {
    writer_.SetChunkSize(32);
    writer_.OpenElement(3, "PID");                                                 // 13
    writer_.WriteMark(0);                                                          // 19
    writer_.CloseElement(3, "PID");                                                // 32: chunk 0 exactly full
    writer_.WriteMark(5);                                                          // chunk 1
    const Bytes want0 = {0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'P', 'I', 'D',  //
                         0x03, 0x06, 0, 0, 0, 0x00,                                //
                         0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'P', 'I', 'D'};
    const Bytes want1 = {0x03, 0x06, 0, 0, 0, 0x05};

    struct Step {
        const Bytes* want;
        int32_t progress;
    };
    for (const Step& step : {Step{&want0, 50}, Step{&want1, 100}}) {
        Bytes buffer(40, 0xEE);
        uint8_t* cursor = buffer.data();
        uint32_t count = 0;
        int32_t progress = 0;
        writer_.DeliverChunk(&cursor, &count, &progress);
        const size_t n = step.want->size();
        EXPECT_EQ(count, n);
        EXPECT_EQ(cursor, buffer.data() + n);
        EXPECT_EQ(progress, step.progress);
        EXPECT_EQ(Bytes(buffer.data(), buffer.data() + n), *step.want);
        EXPECT_EQ(buffer[n], 0xEE);  // the free tail is not copied
    }

    // Past the last chunk: destination, count and progress keep their values.
    Bytes buffer(40, 0xEE);
    uint8_t* cursor = buffer.data();
    uint32_t count = 77;
    int32_t progress = 42;
    writer_.DeliverChunk(&cursor, &count, &progress);
    EXPECT_EQ(cursor, buffer.data());
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(progress, 42);
    EXPECT_EQ(buffer, Bytes(40, 0xEE));
    // Delivery frees nothing.
    EXPECT_EQ(writer_.ChunkCount(), 2);
    EXPECT_EQ(host_.LiveBlocks(), 4u);
}

struct ProgressCase {
    const char* name;
    int32_t chunks;
    std::vector<std::pair<int32_t, int32_t>> expect;  // (delivery number from 1, progress)
};
void PrintTo(const ProgressCase& row, std::ostream* os) {
    *os << row.name;
}

const ProgressCase kProgressCases[] = {
    {"One", 1, {{1, 100}}},
    {"Three", 3, {{1, 33}, {2, 66}, {3, 100}}},
    {"Four", 4, {{1, 25}, {2, 50}, {3, 75}, {4, 100}}},
    {"TwoHundred", 200, {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {100, 50}, {199, 99}, {200, 100}}},
};

class TokenWriterProgress : public TokenWriter, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(TokenWriterProgress, Sequence) {
    const ProgressCase& c = GetParam();
    writer_.SetChunkSize(HL7_MARK_RECORD_SIZE);  // one mark fills a chunk
    for (int32_t i = 0; i < c.chunks; ++i) writer_.WriteMark(0);
    ASSERT_EQ(writer_.ChunkCount(), c.chunks);

    std::vector<int32_t> seen;
    uint8_t buffer[HL7_MARK_RECORD_SIZE];
    for (int32_t i = 0; i < c.chunks; ++i) {
        uint8_t* cursor = buffer;
        uint32_t count = 0;
        int32_t progress = -1;
        writer_.DeliverChunk(&cursor, &count, &progress);
        EXPECT_EQ(count, HL7_MARK_RECORD_SIZE);
        seen.push_back(progress);
    }
    for (const auto& [number, progress] : c.expect) {
        EXPECT_EQ(seen[static_cast<size_t>(number - 1)], progress) << "delivery " << number;
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
}

INSTANTIATE_TEST_SUITE_P(TokenWriter, TokenWriterProgress, ::testing::ValuesIn(kProgressCases), CaseName);

// ---- Release --------------------------------------------------------------------

TEST_F(TokenWriter, FreeChunksGivesEveryBlockBack) {
    writer_.SetChunkSize(16);
    const std::string text(100, 'f');
    writer_.WriteText(100, text.data());
    writer_.OpenElement(3, "PID");
    ASSERT_GT(writer_.ChunkCount(), 2);
    // Two host blocks per chunk: the header and the data block.
    EXPECT_EQ(host_.LiveBlocks(), 2u * static_cast<size_t>(writer_.ChunkCount()));
    EXPECT_EQ(host_.Allocations(), host_.LiveBlocks());

    writer_.FreeChunks();
    EXPECT_EQ(host_.LiveBlocks(), 0u);
    EXPECT_EQ(host_.Frees(), host_.Allocations());
    EXPECT_EQ(writer_.ChunkCount(), 0);
    EXPECT_EQ(writer_.FirstChunk(), nullptr);

    uint8_t buffer[16] = {};
    uint8_t* cursor = buffer;
    uint32_t count = 9;
    int32_t progress = 9;
    writer_.DeliverChunk(&cursor, &count, &progress);
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(progress, 9);
}

// WriteField places its four records exactly as the four single-record calls
// would, from every amount of room left in the current chunk.
TEST(TokenWriterField, MatchesFourSeparateRecords) {
    for (int32_t chunkSize : {64, 100, 4096}) {
        for (int32_t room = 0; room <= chunkSize; room += chunkSize > 100 ? 97 : 1) {
            for (const std::string& text :
                 {std::string(), std::string("5.5"), std::string(60, 'x'), std::string(300, 'y')}) {
                SCOPED_TRACE("chunk " + std::to_string(chunkSize) + " room " + std::to_string(room) +
                             " text " + std::to_string(text.size()));
                hostkit::HostAllocator hostA, hostB;
                CTokenWriter a{CHostServices(hostA.Services())}, b{CHostServices(hostB.Services())};
                for (CTokenWriter* w : {&a, &b}) {
                    w->SetChunkSize(chunkSize);
                    if (room < chunkSize) {
                        const std::string filler(
                            static_cast<size_t>(chunkSize - room - 9 > 0 ? chunkSize - room - 9 : 0), '.');
                        w->WriteText(static_cast<int32_t>(filler.size()), filler.data());
                    }
                }
                const char label[] = "Observation Value";
                a.WriteField(sizeof label - 1, label, static_cast<int32_t>(text.size()), text.data());
                b.OpenElement(sizeof label - 1, label);
                b.WriteMark(0);
                b.WriteText(static_cast<int32_t>(text.size()), text.data());
                b.CloseElement(sizeof label - 1, label);
                ASSERT_EQ(ChunkBytes(a, hostA), ChunkBytes(b, hostB));
            }
        }
    }
}

}  // namespace
}  // namespace hl7
