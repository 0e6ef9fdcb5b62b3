// SegmentBuilder: nodes point into the records where they lie, a text is
// joined only when it must be, and the open segment survives being moved to
// the front of the buffer between chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hl7dump/segment.h"

namespace {

using hl7dump::SegmentBuilder;

// Records written into one buffer as the record format lays them out, with
// the read padding after them.
class Stream {
public:
    size_t Open(const std::string& name) { return Element(HL7_ELEMENT_OPEN, name); }
    size_t Close(const std::string& name) { return Element(HL7_ELEMENT_CLOSE, name); }
    size_t Text(const std::string& text) {
        const size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(TOKEN_TEXT));
        U32(static_cast<uint32_t>(text.size() + HL7_TEXT_RECORD_OVERHEAD));
        U32(static_cast<uint32_t>(text.size()));
        bytes_ += text;
        return at;
    }
    size_t Mark() {
        const size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(TOKEN_MARK));
        U32(HL7_MARK_RECORD_SIZE);
        bytes_.push_back('\0');
        return at;
    }
    // Feeds every record from offset from on; false with the message on the
    // first the builder refuses. done counts the segments that closed.
    bool Feed(SegmentBuilder& builder, std::string& error, size_t& done, size_t from = 0) {
        std::string data = bytes_ + std::string(hostkit::kReadPadding, '\0');
        buffer_ = data;
        const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
        size_t offset = from;
        hostkit::RecordView record;
        while (offset < bytes_.size()) {
            if (!hostkit::NextRecord(p, bytes_.size(), 0, offset, record, &error)) return false;
            bool segmentDone = false;
            if (!builder.Add(record, 0, segmentDone, error)) return false;
            done += segmentDone ? 1 : 0;
        }
        return true;
    }
    // The same through the builder's own single pass over the chunk, with
    // the messages the chunk walk gives. charsets collects the codes seen;
    // the segment's first name is noted in names as it closes, and the
    // segment is then cleared unless clear is false.
    bool Walk(SegmentBuilder& builder, std::string& error, size_t& done,
              std::vector<uint32_t>* charsets = nullptr, std::vector<std::string>* names = nullptr,
              bool clear = true) {
        buffer_ = bytes_ + std::string(hostkit::kReadPadding, '\0');
        return builder.Walk(
            reinterpret_cast<const uint8_t*>(buffer_.data()), bytes_.size(), 0,
            [&](uint32_t code) {
                if (charsets != nullptr) charsets->push_back(code);
            },
            [&]() {
                ++done;
                if (names != nullptr && builder.Count() > 0)
                    names->emplace_back(builder.Name(builder.At(0)), builder.At(0).nameSize);
                if (clear) builder.Clear();
            },
            error);
    }
    size_t Charset(uint32_t code) {
        const size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(TOKEN_CHARSET));
        U32(HL7_CHARSET_RECORD_SIZE);
        U32(code);
        return at;
    }
    // A record of the given kind and length field, then payload bytes.
    size_t Raw(uint8_t kind, uint32_t length, const std::string& payload) {
        const size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(kind));
        U32(length);
        bytes_ += payload;
        return at;
    }
    std::string& Buffer() { return buffer_; }
    void Truncate(size_t size) { bytes_.resize(size); }

private:
    size_t Element(uint8_t flag, const std::string& name) {
        const size_t at = bytes_.size();
        bytes_.push_back(static_cast<char>(TOKEN_ELEMENT));
        U32(static_cast<uint32_t>(name.size() + HL7_ELEMENT_RECORD_OVERHEAD));
        bytes_.push_back(static_cast<char>(flag));
        U32(static_cast<uint32_t>(name.size()));
        bytes_ += name;
        return at;
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string bytes_;
    std::string buffer_;
};

std::string NameOf(const SegmentBuilder& b, size_t i) {
    return std::string(b.Name(b.At(i)), b.At(i).nameSize);
}
std::string TextOf(const SegmentBuilder& b, size_t i) {
    return std::string(b.Text(b.At(i)), b.At(i).textSize);
}

TEST(SegmentBuilder, JoinsSplitTextsAndTextAfterAJoinedChild) {
    // A's text comes in two records, then a child whose text also comes in
    // two, then more of A's text: A's joined text has to move past B's.
    Stream s;
    s.Open("A");
    s.Text("a1");
    s.Text("a2");
    s.Open("Bee");
    s.Mark();
    s.Text("b1");
    s.Text("b2");
    s.Close("Bee");
    s.Open("Plain child");
    s.Text("only once");
    s.Close("Plain child");
    s.Text("a3");
    s.Close("A");
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "single pass" : "record by record");
        SegmentBuilder builder;
        builder.Reset(true);
        std::string error;
        size_t done = 0;
        ASSERT_TRUE(walk ? s.Walk(builder, error, done, nullptr, nullptr, false)
                         : s.Feed(builder, error, done))
            << error;
        EXPECT_EQ(done, 1u);
        ASSERT_EQ(builder.Count(), 3u);
        EXPECT_EQ(NameOf(builder, 0), "A");
        EXPECT_EQ(TextOf(builder, 0), "a1a2a3");
        EXPECT_TRUE(builder.At(0).hasChildren);
        EXPECT_EQ(builder.At(0).end, 3u);
        EXPECT_EQ(NameOf(builder, 1), "Bee");
        EXPECT_EQ(TextOf(builder, 1), "b1b2");
        EXPECT_EQ(builder.At(1).depth, 1u);
        EXPECT_FALSE(builder.At(1).hasChildren);
        EXPECT_EQ(builder.At(1).end, 2u);
        EXPECT_EQ(NameOf(builder, 2), "Plain child");
        EXPECT_EQ(TextOf(builder, 2), "only once");
        EXPECT_FALSE(builder.At(2).joined);  // read where it lies
        EXPECT_TRUE(builder.Finish(error));
    }
}

TEST(SegmentBuilder, OpenSegmentReadsRightAfterItsBytesMove) {
    // The first chunk ends inside the segment: its bytes go to the front of
    // another buffer and the builder is told; the rest then closes it.
    Stream s;
    s.Open("Segment name");
    s.Open("Field");
    s.Text("first part");
    const size_t cut = s.Text("-second part");
    s.Close("Field");
    s.Close("Segment name");
    SegmentBuilder builder;
    builder.Reset(true);
    std::string error;
    size_t done = 0;
    ASSERT_TRUE(s.Feed(builder, error, done)) << error;  // the whole, as one chunk
    const std::string whole = NameOf(builder, 0) + "|" + NameOf(builder, 1) + "|" + TextOf(builder, 1);
    EXPECT_EQ(whole, "Segment name|Field|first part-second part");

    // The same in two chunks: the first up to cut, moved, then the rest.
    SegmentBuilder split;
    split.Reset(true);
    const std::string all = s.Buffer();
    std::vector<char> first(all.begin(), all.begin() + static_cast<long>(cut));
    first.resize(first.size() + hostkit::kReadPadding);
    size_t offset = 0;
    hostkit::RecordView record;
    bool segmentDone = false;
    while (offset < cut) {
        ASSERT_TRUE(hostkit::NextRecord(reinterpret_cast<const uint8_t*>(first.data()), cut, 0,
                                        offset, record, &error));
        ASSERT_TRUE(split.Add(record, 0, segmentDone, error)) << error;
    }
    ASSERT_EQ(split.Origin(), first.data());
    std::string moved = all;  // the carried bytes, then the next chunk, in another block
    std::memset(first.data(), 'x', first.size());
    split.Rebase(moved.data());
    while (offset < all.size() - hostkit::kReadPadding) {
        ASSERT_TRUE(hostkit::NextRecord(reinterpret_cast<const uint8_t*>(moved.data()),
                                        all.size() - hostkit::kReadPadding, 0, offset, record,
                                        &error));
        ASSERT_TRUE(split.Add(record, 1, segmentDone, error)) << error;
    }
    EXPECT_TRUE(segmentDone);
    EXPECT_EQ(NameOf(split, 0) + "|" + NameOf(split, 1) + "|" + TextOf(split, 1), whole);
    EXPECT_EQ(split.Origin(), nullptr);
}

TEST(SegmentBuilder, RefusesBadStructureWithItsPlace) {
    struct Case {
        const char* what;
        void (*build)(Stream&);
        const char* message;  // empty: refused only by Finish
    };
    const Case cases[] = {
        {"close of another name", [](Stream& s) { s.Open("Field A"); s.Close("Field B"); },
         "chunk 0 offset 17: close of \"Field B\" while \"Field A\" is open"},
        {"same length, last byte differs",
         [](Stream& s) { s.Open("Patient Name"); s.Close("Patient Namf"); },
         "chunk 0 offset 22: close of \"Patient Namf\" while \"Patient Name\" is open"},
        {"close with none open", [](Stream& s) { s.Close("X"); },
         "chunk 0 offset 0: close of \"X\" with no element open"},
        {"text outside", [](Stream& s) { s.Text("t"); }, "chunk 0 offset 0: text outside every element"},
        {"mark outside",
         [](Stream& s) { s.Open("S"); s.Close("S"); s.Mark(); s.Open("T"); s.Close("T"); },
         "chunk 0 offset 22: mark outside every element"},
        {"never closed", [](Stream& s) { s.Open("Seg"); s.Open("Field"); s.Close("Field"); },
         "element \"Seg\" never closed"},
    };
    for (const Case& c : cases) {
        for (bool collect : {true, false}) {
            Stream s;
            c.build(s);
            for (bool walk : {false, true}) {
                SegmentBuilder builder;
                builder.Reset(collect);
                std::string error;
                size_t done = 0;
                const bool fed = walk ? s.Walk(builder, error, done) : s.Feed(builder, error, done);
                if (fed) EXPECT_FALSE(builder.Finish(error)) << c.what;
                // The single pass names the kind of fault, as the chunk walk shows it.
                const std::string expected =
                    std::string(walk && fed == false ? "bad element structure: " : "") + c.message;
                EXPECT_EQ(error, expected) << c.what << (collect ? " (collecting)" : "")
                                           << (walk ? " (single pass)" : "");
            }
        }
    }
}

TEST(SegmentBuilder, SinglePassTakesEveryKindAndSkipsUnknownOnesByLength) {
    // An unknown kind inside a field, character sets before, inside and
    // after the segments, the last with fewer bytes left in the chunk than
    // an element header.
    Stream s;
    s.Charset(14);
    s.Open("MSH");
    s.Open("Field");
    s.Raw(99, 12, "1234567");
    s.Mark();
    s.Text("x");
    s.Close("Field");
    s.Charset(20);
    s.Close("MSH");
    s.Open("PID");
    s.Mark();
    s.Close("PID");
    s.Open("Z");
    s.Mark();
    s.Close("Z");
    s.Charset(7);
    for (bool collect : {true, false}) {
        SegmentBuilder builder;
        builder.Reset(collect);
        std::string error;
        size_t done = 0;
        std::vector<uint32_t> charsets;
        std::vector<std::string> names;
        ASSERT_TRUE(s.Walk(builder, error, done, &charsets, &names)) << error;
        EXPECT_EQ(done, 3u);
        EXPECT_EQ(charsets, (std::vector<uint32_t>{14, 20, 7}));
        if (collect) EXPECT_EQ(names, (std::vector<std::string>{"MSH", "PID", "Z"}));
        EXPECT_TRUE(builder.Finish(error));
    }
    // The text of the field, read past the unknown record.
    Stream one;
    one.Open("F");
    one.Raw(200, 5, "");
    one.Text("kept");
    one.Close("F");
    SegmentBuilder builder;
    builder.Reset(true);
    std::string error;
    size_t done = 0;
    ASSERT_TRUE(one.Walk(builder, error, done)) << error;
    EXPECT_EQ(done, 1u);
}

TEST(SegmentBuilder, SinglePassRefusesBadFramingWithItsPlace) {
    struct Case {
        const char* what;
        void (*build)(Stream&);
        const char* message;
    };
    const Case cases[] = {
        {"element length one over its name",
         [](Stream& s) { s.Open("S"); s.Raw(TOKEN_ELEMENT, 13, std::string("\0\2\0\0\0ABC", 8)); },
         "bad token stream: chunk 0 offset 11: element name of 2 bytes in a record of length 13"},
        {"element flag 2",
         [](Stream& s) { s.Raw(TOKEN_ELEMENT, 11, std::string("\2\1\0\0\0A", 6)); },
         "bad token stream: chunk 0 offset 0: element flag 2"},
        {"text length short of its bytes",
         [](Stream& s) { s.Open("S"); s.Raw(TOKEN_TEXT, 10, std::string("\2\0\0\0ab", 6)); },
         "bad token stream: chunk 0 offset 11: text of 2 bytes in a record of length 10"},
        {"mark of length 7", [](Stream& s) { s.Open("S"); s.Raw(TOKEN_MARK, 7, "ab"); },
         "bad token stream: chunk 0 offset 11: kind 3 with record length 7"},
        {"record past the chunk end", [](Stream& s) { s.Open("S"); s.Raw(TOKEN_TEXT, 40, "abcdef"); },
         "bad token stream: chunk 0 offset 11: record of 40 bytes crosses the chunk end (11 bytes left)"},
        {"header cut", [](Stream& s) { s.Open("S"); s.Raw(TOKEN_MARK, 6, ""); s.Truncate(14); },
         "bad token stream: chunk 0 offset 11: record header cut by the chunk end (3 bytes left)"},
    };
    for (const Case& c : cases) {
        Stream s;
        c.build(s);
        SegmentBuilder builder;
        builder.Reset(true);
        std::string error;
        size_t done = 0;
        EXPECT_FALSE(s.Walk(builder, error, done)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

}  // namespace
