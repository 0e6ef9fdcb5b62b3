// Inputs no real host should send, at every awkward chunk size: each run must
// end with well-formed chunks, documented results and no host block left.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "hardening/documents.h"
#include "reader_invariants.h"

namespace {

using hl7check::RunDocument;
using hl7check::Session;
using hl7check::SessionOptions;

// Sizes around the record sizes: nothing fits (<= 5), a mark (6), a
// character-set record or an empty text (9), a text split of one byte (11),
// the first element names (16), the usual size and a large one.
const int32_t kChunkSizes[] = {-1, 0, 1, 5, 6, 9, 10, 11, 16, 4096, 1 << 20};

std::string Noise(uint32_t seed, size_t size) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Lines that begin with segment IDs and go on with noise mixed with the bytes
// that steer the parser: separators, escapes, character-set names.
std::string SteeredNoise(uint32_t seed, size_t size) {
    static const char* const kStarts[] = {"MSH|^~\\&|", "MSH|", "FHS|", "PID|", "NK1|", "NTE|", "OBX|",
                                          "DG1|", "IN1|", "ORC|", "FT1|", "GT1|", "ZZZ|", "MSH#", ""};
    static const char* const kPieces[] = {"|", "|", "|", "^", "&", "~", "\\", "\\E\\", "UNICODE", "8859/1", "#"};
    static const char* const kEnds[] = {"\r", "\n", "\r\n"};
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::string out;
    while (out.size() < size) {
        out += kStarts[next() % (sizeof kStarts / sizeof kStarts[0])];
        for (uint32_t items = next() % 120; items > 0; --items) {
            const uint32_t pick = next();
            if (pick % 3 == 0) {
                out += kPieces[pick / 3 % (sizeof kPieces / sizeof kPieces[0])];
            } else {
                out += static_cast<char>(pick >> 4);
            }
        }
        out += kEnds[next() % 3];
    }
    return out;
}

// n bytes of e-acute, euro sign and G clef (2, 3 and 4 bytes) in turn; the
// last character may be cut.
std::string Utf8Run(size_t n) {
    static const char* const kChars[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"};
    std::string out;
    for (size_t i = 0; out.size() < n; ++i) out += kChars[i % 3];
    out.resize(n);
    return out;
}

std::string Replaced(std::string text, char from, char to) {
    for (char& c : text) {
        if (c == from) c = to;
    }
    return text;
}

std::string WithNulAfterEveryByte(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string WithEveryNthByteNul(std::string text, size_t n) {
    for (size_t i = n - 1; i < text.size(); i += n) text[i] = '\0';
    return text;
}

std::vector<hl7hard::NamedDocument> HostileDocuments() {
    const std::string rich = hl7hard::BuiltinDocuments().front().bytes;
    std::vector<hl7hard::NamedDocument> docs = {
        {"empty", ""},
        {"one_byte_M", "M"},
        {"one_byte_CR", "\r"},
        {"one_byte_NUL", std::string(1, '\0')},
        {"one_byte_FF", "\xff"},
        {"only_MSH", "MSH"},
        {"MSH_and_separator", "MSH|"},
        {"MSH_separator_NUL", Replaced("MSH|^~\\&|APP|||||ADT^A01|C|P|\rPID|1||X\r", '|', '\0')},
        {"MSH_separator_escape", "MSH\\^~\\&\\A\\B\\\\\\\\ADT\\C\\P\\2.5\rPID\\1\\\\9\r"},
        {"MSH_separator_space", "MSH ^~\\& A B    ADT^A01 C P 2.5\rPID 1  9\r"},
        {"MSH2_all_same", "MSH|||||A|B|||||ADT^A01|C|P|2.5\rPID|1||^^^^||x^y\r"},
        {"escape_is_component", "MSH|^~^&|A|B|||||ADT^A01|C|P\rPID|1||^a^b^||\\x\\\r"},
        {"unterminated_escapes", "MSH|^~\\&|A\\|\\B|||||\\\rNTE|1|\\|\\\\\\\r"},
        {"only_blanks", std::string(9000, ' ') + "\r\n\t\r" + std::string(5000, '\n')},
        {"only_separators", std::string(10000, '|')},
        {"all_NUL", std::string(8192, '\0')},
        {"window_exact_4096", "MSH|^~\\&|" + std::string(4096 - 9, 'W')},
        {"window_plus_one", "MSH|^~\\&|" + std::string(4097 - 9, 'W')},
        {"NUL_after_every_byte", WithNulAfterEveryByte(rich)},
        {"every_7th_byte_NUL", WithEveryNthByteNul(rich, 7)},
        {"binary_noise", Noise(1, 64 * 1024)},
        {"binary_noise_2", Noise(0xDEADBEEF, 9000)},
        {"steered_noise", SteeredNoise(7, 64 * 1024)},
        {"steered_noise_2", SteeredNoise(99, 20000)},
        // Two-, three- and four-byte UTF-8 characters in texts long enough to
        // be split, outside UNICODE mode: the split follows the locale.
        {"utf8_long_texts", "MSH|^~\\&|A\rNTE|1||" + Utf8Run(250) + "\rOBX|1|TX|" + Utf8Run(249) + "|" +
                                Utf8Run(40) + "\r"},
        {"unicode_long_texts", "MSH|^~\\&|A" + std::string(15, '|') + "UNICODE\rNTE|1||" + std::string(249, 'U') +
                                   "\rOBX|1|TX|" + std::string(251, 'V') + "\r"},
    };
    for (hl7hard::NamedDocument& d : hl7hard::BuiltinDocuments()) docs.push_back(std::move(d));
    return docs;
}

// Sets the locale for its lifetime and restores "C".
class LocaleScope {
public:
    explicit LocaleScope(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
    ~LocaleScope() { std::setlocale(LC_ALL, "C"); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class HostileInput : public ::testing::TestWithParam<hl7hard::NamedDocument> {};

TEST_P(HostileInput, EveryChunkSizeEndsCleanly) {
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    const std::string& doc = GetParam().bytes;
    Session reference;
    std::string why;
    SessionOptions big;
    big.chunkSize = 1 << 20;
    ASSERT_TRUE(RunDocument(api, doc, big, reference, &why)) << why;
    EXPECT_EQ(reference.openResult, doc.empty() ? READER_ERR_NODATA : READER_OK);

    for (const int32_t chunkSize : kChunkSizes) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize));
        SessionOptions options;
        options.chunkSize = chunkSize;
        Session s;
        ASSERT_TRUE(RunDocument(api, doc, options, s, &why)) << why;
        EXPECT_TRUE(hl7check::SameDocument(reference, s, &why)) << why;
        if (chunkSize <= 0) {
            EXPECT_EQ(s.chunkCount, 0u) << "chunks of size <= 0 exist";
        }
    }

    // Under a multibyte locale the split keeps whole characters; still no
    // text byte may go missing at any size from 11 on.
    {
        const LocaleScope utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok()) << "no C.UTF-8 locale";
        for (const int32_t chunkSize : {11, 12, 13, 16, 4096}) {
            SCOPED_TRACE("C.UTF-8, chunk size " + std::to_string(chunkSize));
            SessionOptions options;
            options.chunkSize = chunkSize;
            Session s;
            ASSERT_TRUE(RunDocument(api, doc, options, s, &why)) << why;
            EXPECT_TRUE(hl7check::SameDocument(reference, s, &why)) << why;
        }
    }

    // The export parses first, at 4096, whatever size the chunk requests pass.
    for (const int32_t later : {-1, 0, 11, 4096}) {
        SCOPED_TRACE("export first, then chunk size " + std::to_string(later));
        SessionOptions options;
        options.chunkSize = later;
        options.propertiesFirst = true;
        Session s;
        ASSERT_TRUE(RunDocument(api, doc, options, s, &why)) << why;
        EXPECT_TRUE(hl7check::SameDocument(reference, s, &why)) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, HostileInput, ::testing::ValuesIn(HostileDocuments()),
                         [](const ::testing::TestParamInfo<hl7hard::NamedDocument>& p) { return p.param.name; });

// The noise documents must not be quietly empty: each one reaches the
// renderers at least somewhere, or the test above proves little.
TEST(HostileInputSelf, SteeredNoiseReachesTheRenderers) {
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    Session s;
    std::string why;
    ASSERT_TRUE(RunDocument(api, SteeredNoise(7, 64 * 1024), SessionOptions(), s, &why)) << why;
    EXPECT_GT(s.segmentCounts["MSH"], 10u);
    EXPECT_GT(s.segmentCounts["PID"], 10u);
    EXPECT_FALSE(s.properties.empty());
}

}  // namespace
