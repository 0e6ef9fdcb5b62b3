// PlainRun: the block-at-a-time scan (blocks of 16 and 8, the last one
// overlapping) must stop at exactly the first byte that
// is not plain, wherever it sits in a word or in the tail.
#include <gtest/gtest.h>

#include <string>

#include "hostkit/plain_run.h"

namespace {

bool Plain(unsigned char c, const std::string& specials) {
    return c >= 0x20 && c < 0x7F && specials.find(static_cast<char>(c)) == std::string::npos;
}

template <char... Specials>
void CheckEveryByteAtEveryPlace(const std::string& specials) {
    for (size_t size : {1u, 2u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u}) {
        for (size_t at = 0; at < size; ++at) {
            for (int c = 0; c < 256; ++c) {
                std::string bytes(size, 'a');
                bytes[at] = static_cast<char>(c);
                const size_t expected = Plain(static_cast<unsigned char>(c), specials) ? size : at;
                ASSERT_EQ(hostkit::PlainRun<Specials...>(bytes.data(), size), expected)
                    << "byte " << c << " at " << at << " of " << size;
            }
        }
    }
}

TEST(PlainRun, StopsAtTheFirstOtherByteAnywhere) {
    CheckEveryByteAtEveryPlace<>("");
    CheckEveryByteAtEveryPlace<'"', '\\'>("\"\\");
    CheckEveryByteAtEveryPlace<'&', '<', '>', '"'>("&<>\"");
}

TEST(PlainRun, PaddedRunIgnoresTheBytesAfterIt) {
    // What follows the run in its padded buffer is never plain here: a run
    // shorter than a block must still end at its own size, or at its own
    // first other byte.
    for (size_t size = 0; size <= 20; ++size) {
        for (size_t at = 0; at <= size; ++at) {
            std::string bytes(size, 'a');
            if (at < size) bytes[at] = '"';
            bytes += std::string(hostkit::kReadPadding, '\x01');
            EXPECT_EQ((hostkit::PlainRunPadded<'"', '\\'>(bytes.data(), size)), at)
                << "'\"' at " << at << " of " << size;
        }
    }
}

TEST(PlainRun, FirstOfSeveralOtherBytesAndEmptyInput) {
    // A byte above 0x7F before a control byte in one word: the run ends at
    // the first; a carry from 0xFF must not hide a special after it.
    const std::string bytes = std::string("abc") + '\xFF' + "\"" + '\x01' + "xyz";
    EXPECT_EQ(hostkit::PlainRun<'"'>(bytes.data(), bytes.size()), 3u);
    const std::string late = std::string("abcdefg") + '\xFF' + "\"";
    EXPECT_EQ(hostkit::PlainRun<'"'>(late.data() + 8, 1), 0u);
    EXPECT_EQ(hostkit::PlainRun<'"'>(bytes.data(), 0), 0u);
}

}  // namespace
