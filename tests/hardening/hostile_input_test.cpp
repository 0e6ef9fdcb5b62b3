// Inputs no real host should send, at every awkward chunk size: each run must
// end with well-formed chunks, documented results and no host block left.
#include <gtest/gtest.h>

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

// Noise with the bytes that steer the parser mixed in: segment IDs at line
// starts, separators, escapes and line ends.
std::string SteeredNoise(uint32_t seed, size_t size) {
    static const char* const kPieces[] = {"MSH|^~\\&|", "FHS|", "PID|", "NK1|", "NTE|", "OBX|", "DG1|", "IN1|",
                                          "|", "^", "&", "~", "\\", "\\E\\", "\r", "\n", "UNICODE", "8859/1"};
    std::string out;
    while (out.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t pick = seed >> 16;
        if (pick % 3 == 0) {
            out += kPieces[pick % (sizeof kPieces / sizeof kPieces[0])];
        } else {
            out += static_cast<char>(pick >> 8);
        }
    }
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
        {"unicode_long_texts", "MSH|^~\\&|A" + std::string(15, '|') + "UNICODE\rNTE|1||" + std::string(249, 'U') +
                                   "\rOBX|1|TX|" + std::string(251, 'V') + "\r"},
    };
    for (hl7hard::NamedDocument& d : hl7hard::BuiltinDocuments()) docs.push_back(std::move(d));
    return docs;
}

class HostileInput : public ::testing::TestWithParam<hl7hard::NamedDocument> {};

TEST_P(HostileInput, EveryChunkSizeEndsCleanly) {
    const hl7host::ReaderApi api = hl7check::LinkedApi();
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
        if (chunkSize <= 0) EXPECT_EQ(s.chunkCount, 0u) << "chunks of size <= 0 exist";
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
                         [](const ::testing::TestParamInfo<hl7hard::NamedDocument>& info) { return info.param.name; });

// The noise documents must not be quietly empty: each one reaches the
// renderers at least somewhere, or the test above proves little.
TEST(HostileInputSelf, SteeredNoiseReachesTheRenderers) {
    const hl7host::ReaderApi api = hl7check::LinkedApi();
    Session s;
    std::string why;
    ASSERT_TRUE(RunDocument(api, SteeredNoise(7, 64 * 1024), SessionOptions(), s, &why)) << why;
    EXPECT_GT(s.segmentCounts["MSH"], 10u);
    EXPECT_GT(s.segmentCounts["PID"], 10u);
    EXPECT_FALSE(s.properties.empty());
}

}  // namespace
