// CleanFieldValue and CharsetFromName: hand-written cases, plus long and
// random fields checked against a plain copy-out transcription of the
// cleaning rules.
#include "parser/clean_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"

namespace {

const std::string kDefaultEncoding = "^~\\&";  // component, repetition, escape, subcomponent

// Runs CleanFieldValue on a buffer of exactly size + 1 bytes (so a sanitizer
// sees any read past the byte after the field) whose last byte is not a NUL,
// so the routine must write the terminator itself.
std::string Clean(const std::string& in, const std::string& enc, bool* nul_after) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('Z');
    const int32_t n =
        hl7::CleanFieldValue(buf.data(), static_cast<uint32_t>(in.size()), enc[0], enc[1], enc[2], enc[3]);
    EXPECT_GE(n, 0);
    EXPECT_LE(static_cast<size_t>(n), in.size());
    if (n < 0 || static_cast<size_t>(n) > in.size()) return "<bad length>";
    *nul_after = buf[static_cast<size_t>(n)] == '\0';
    return std::string(buf.data(), static_cast<size_t>(n));
}

// The cleaning rules with a separate output buffer: separators first, then
// escape sequences (dropped through the closing escape; unterminated cuts the
// field), every other byte copied.
std::string ReferenceClean(const std::string& in, const std::string& enc) {
    const char component = enc[0], escape = enc[2], subcomponent = enc[3];
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == component || c == subcomponent) {
            out.push_back(' ');
        } else if (c == escape) {
            const size_t close = in.find(escape, i + 1);
            if (close == std::string::npos) break;
            i = close;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct CleanCase {
    const char* name;
    std::string in;
    std::string want;
    std::string encoding = kDefaultEncoding;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CleanCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanFieldValueTable : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanFieldValueTable, GivesDesignedText) {
    const CleanCase& c = GetParam();
    bool nul_after = false;
    EXPECT_EQ(Clean(c.in, c.encoding, &nul_after), c.want);
    EXPECT_TRUE(nul_after) << "no NUL after the cleaned text";
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    CleanFieldValue, CleanFieldValueTable,
    testing::Values(CleanCase{"ComponentBecomesSpace", "GLU^Glucose", "GLU Glucose"},
                    CleanCase{"SubcomponentBecomesSpace", "A&B", "A B"},
                    CleanCase{"RepetitionStays", "A~B", "A~B"},
                    CleanCase{"EscapeSequenceDropped", "Smith\\T\\Jones", "SmithJones"},
                    CleanCase{"EmptyEscapeSequenceDropped", "a\\\\b", "ab"},
                    CleanCase{"UnterminatedEscapeCutsField", "abc\\def", "abc"},
                    CleanCase{"EscapeAsLastByteCutsField", "a\\", "a"},
                    CleanCase{"OnlyEscapeSequenceGivesEmpty", "\\E\\", ""}, CleanCase{"EmptyField", "", ""},
                    CleanCase{"PlainFieldUnchanged", "Glucose 182 mg/dL", "Glucose 182 mg/dL"},
                    CleanCase{"LeadingAndTrailingSeparators", "^A&", " A "},
                    CleanCase{"OnlySeparators", "^^&&", "    "},
                    CleanCase{"HexAndFormattingEscapesDropped", "Line\\.br\\Next\\X0D0A\\End", "LineNextEnd"},
                    CleanCase{"SeparatorsInsideEscapeDropped", "a\\x^y&z\\b", "ab"},
                    CleanCase{"SeparatorsAfterEscapeStillSpaces", "A\\F\\B^C&D", "AB C D"},
                    CleanCase{"EscapeClosesAtNextEscapeNotLast", "a\\b\\c\\d", "ac"},
                    CleanCase{"CutAfterSeparators", "A^B\\C^D", "A B"},
                    CleanCase{"BackToBackEscapeSequences", "\\H\\bold\\N\\", "bold"},
                    // MSH-2 "^~^&": the escape byte is the component byte, so it is only
                    // ever a separator.
                    CleanCase{"EscapeEqualsComponentIsSeparator", "a^b^c^", "a b c ", "^~^&"},
                    CleanCase{"EscapeEqualsSubcomponentIsSeparator", "a&T&b\\c", "a T b\\c", "^~&&"},
                    // Repetition byte equal to the escape byte: the escape wins.
                    CleanCase{"EscapeEqualsRepetitionOpensEscape", "a\\T\\b", "ab", "^\\\\&"},
                    CleanCase{"CustomSetApplies", "A$B#T#C*D%E", "A BC D%E", "$%#*"},
                    CleanCase{"CustomSetLeavesDefaultBytes", "A^B\\C&D~E", "A^B\\C&D~E", "$%#*"},
                    CleanCase{"CustomSetUnterminatedEscape", "ab$cd#ef", "ab cd", "$%#*"},
                    CleanCase{"NulBytesKept", "a\0b^c\0"s, "a\0b c\0"s},
                    CleanCase{"NulInsideEscapeDropped", "a\\\0\\b"s, "ab"},
                    CleanCase{"NulAfterUnterminatedEscapeDropped", "ab\\\0cd"s, "ab"},
                    CleanCase{"HighBytesKept", "M\xfcller^J\xf6rg", "M\xfcller J\xf6rg"}),
    [](const testing::TestParamInfo<CleanCase>& p) { return std::string(p.param.name); });

// One special byte at every position around the 16-byte blocks that a
// vectorised scan looks at: its index must be found exactly.
TEST(CleanFieldValue, SeparatorAndEscapeAtEveryPosition) {
    for (size_t len = 1; len <= 48; ++len) {
        for (size_t pos = 0; pos < len; ++pos) {
            std::string in(len, 'x');
            in[pos] = '^';
            bool nul_after = false;
            std::string want(len, 'x');
            want[pos] = ' ';
            EXPECT_EQ(Clean(in, kDefaultEncoding, &nul_after), want) << "len " << len << " pos " << pos;
            EXPECT_TRUE(nul_after);

            in[pos] = '\\';  // unterminated: the field is cut at pos
            EXPECT_EQ(Clean(in, kDefaultEncoding, &nul_after), std::string(pos, 'x'))
                << "len " << len << " pos " << pos;
            EXPECT_TRUE(nul_after);
        }
    }
}

std::string LongField(std::mt19937& rng, size_t size) {
    std::string s;
    std::uniform_int_distribution<int> pick(0, 99);
    while (s.size() < size) {
        const int p = pick(rng);
        if (p < 4) {
            s += '^';
        } else if (p < 6) {
            s += '&';
        } else if (p < 8) {
            s += '~';
        } else if (p < 11) {
            s += "\\X0A\\";
        } else if (p < 12) {
            s += "\\\\";
        } else {
            s += static_cast<char>('a' + p % 26);
        }
    }
    s.resize(size);
    return s;
}

TEST(CleanFieldValue, LongFieldMatchesReference) {
    std::mt19937 rng(20240601u);
    const std::string in = LongField(rng, 1000);
    const std::string want = ReferenceClean(in, kDefaultEncoding);
    ASSERT_LT(want.size(), in.size()) << "the field must lose escape bytes";
    ASSERT_NE(want.find(' '), std::string::npos) << "the field must hold separators";
    bool nul_after = false;
    EXPECT_EQ(Clean(in, kDefaultEncoding, &nul_after), want);
    EXPECT_TRUE(nul_after);

    // A second field whose only escape character, near its end, is never closed.
    std::string cut = LongField(rng, 1000);
    for (char& c : cut) {
        if (c == '\\') c = 'e';
    }
    cut[900] = '\\';
    const std::string want_cut = ReferenceClean(cut, kDefaultEncoding);
    ASSERT_EQ(want_cut.size(), 900u);
    EXPECT_EQ(Clean(cut, kDefaultEncoding, &nul_after), want_cut);
    EXPECT_TRUE(nul_after);
}

// Every length 0..40 of bytes drawn from the delimiters of several MSH-2
// sets, a letter and NUL, under each of those sets.
TEST(CleanFieldValue, RandomShortFieldsMatchReference) {
    const std::string alphabet = "^~\\&$%#*a\0"s;
    const std::vector<std::string> encodings = {kDefaultEncoding, "^~^&", "$%#*", "^~\\^"};
    std::mt19937 rng(12345u);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (const std::string& enc : encodings) {
        for (size_t len = 0; len <= 40; ++len) {
            for (int trial = 0; trial < 50; ++trial) {
                std::string in(len, ' ');
                for (char& c : in) c = alphabet[pick(rng)];
                bool nul_after = false;
                ASSERT_EQ(Clean(in, enc, &nul_after), ReferenceClean(in, enc))
                    << "encoding " << enc << " len " << len << " trial " << trial;
                ASSERT_TRUE(nul_after);
            }
        }
    }
}

struct CharsetCase {
    const char* name;
    const char* input;
    int32_t want;
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

class CharsetFromNameTable : public testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetFromNameTable, GivesCode) {
    EXPECT_EQ(hl7::CharsetFromName(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    CharsetFromName, CharsetFromNameTable,
    testing::Values(
        CharsetCase{"Ascii", "ASCII", CHARSET_ASCII},
        CharsetCase{"Unicode", "UNICODE UTF-8", CHARSET_UNICODE},
        CharsetCase{"Latin9ReadAsLatin1", "8859/15", CHARSET_8859_1},
        CharsetCase{"Latin1", "8859/1", CHARSET_8859_1}, CharsetCase{"Latin2", "8859/2", CHARSET_8859_2},
        CharsetCase{"Latin3", "8859/3", CHARSET_8859_3}, CharsetCase{"Latin4", "8859/4", CHARSET_8859_4},
        CharsetCase{"Cyrillic", "8859/5", CHARSET_8859_5}, CharsetCase{"Arabic", "8859/6", CHARSET_8859_6},
        CharsetCase{"Greek", "8859/7", CHARSET_8859_7}, CharsetCase{"Hebrew", "8859/8", CHARSET_8859_8},
        CharsetCase{"Latin5", "8859/9", CHARSET_8859_9},
        CharsetCase{"SubstringInsideName", "ISO 8859/2 Latin 2", CHARSET_8859_2},
        // Table order decides, not position in the name.
        CharsetCase{"AsciiBeforeUnicode", "UNICODE or ASCII", CHARSET_ASCII},
        CharsetCase{"UnicodeBefore8859", "8859/1 UNICODE", CHARSET_UNICODE},
        CharsetCase{"LowerCaseUnknown", "ascii", CHARSET_UNKNOWN},
        CharsetCase{"LowerCaseUnicodeUnknown", "unicode", CHARSET_UNKNOWN},
        CharsetCase{"IsoIrNameUnknown", "ISO IR100", CHARSET_UNKNOWN},
        CharsetCase{"IsoIr192Unknown", "ISO IR192", CHARSET_UNKNOWN},
        CharsetCase{"DashedNameUnknown", "8859-1", CHARSET_UNKNOWN},
        CharsetCase{"NoDigitUnknown", "8859/", CHARSET_UNKNOWN},
        CharsetCase{"EmptyUnknown", "", CHARSET_UNKNOWN},
        CharsetCase{"NullUnknown", nullptr, CHARSET_UNKNOWN}),
    [](const testing::TestParamInfo<CharsetCase>& p) { return std::string(p.param.name); });

}  // namespace

// The padded cleaner, used on fields viewed in the input window, must give
// exactly what CleanFieldValue gives, whatever follows the text, and must
// leave the bytes after the text alone.
TEST(CleanFieldValue, PaddedCleaningMatchesAndKeepsTheBytesAfter) {
    const std::string alphabet = "^~\\&ab|\r\0"s;
    std::mt19937 rng(99u);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (const std::string& enc : {kDefaultEncoding, std::string("^~^&")}) {
        for (size_t len = 0; len <= 70; ++len) {
            for (int trial = 0; trial < 30; ++trial) {
                std::string in(len, ' ');
                for (char& c : in) c = alphabet[pick(rng)];
                std::string after(16, ' ');
                for (char& c : after) c = alphabet[pick(rng)];
                std::string padded = in + after;
                const uint32_t n =
                    hl7::CleanFieldTextPadded(&padded[0], static_cast<uint32_t>(len), enc[0], enc[2], enc[3]);
                bool nul_after = false;
                const std::string want = Clean(in, enc, &nul_after);
                ASSERT_EQ(padded.substr(0, n), want) << "len " << len << " trial " << trial;
                ASSERT_EQ(padded.substr(len), after) << "bytes after the text changed, len " << len;
            }
        }
    }
}
