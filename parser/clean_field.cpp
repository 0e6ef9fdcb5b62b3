// Field text cleaning and MSH-18 character-set names.
//
// CleanFieldValue works in place: its output is never longer than its input,
// so a write position trailing the read position needs no second buffer.
// Separators are rewritten where they stand; only a dropped escape sequence
// makes the rest of the field move down.
#include "parser/clean_field.h"

#include <cstddef>
#include <cstring>

#include "base/byte_block.h"
#include "hl7reader/host_abi.h"
#include "input/byte_scan.h"

namespace hl7 {
namespace {

// Index of the first byte in text[from, length) equal to a, b or c, or length
// when there is none: the input window's stop-byte search. Never reads
// text[length] or beyond.
size_t FindSpecial(const char* text, size_t from, size_t length, char a, char b, char c) {
    const auto* base = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* hit = FindStopByte(base + from, base + length, static_cast<unsigned char>(a),
                                            static_cast<unsigned char>(b), static_cast<unsigned char>(c));
    return static_cast<size_t>(hit - base);
}

struct CharsetName {
    const char* substring;
    int32_t code;
};

// Searched in this order; the first substring found decides, so "8859/15"
// is taken as 8859/1.
constexpr CharsetName kCharsetNames[] = {
    {"ASCII", CHARSET_ASCII},   {"UNICODE", CHARSET_UNICODE}, {"8859/1", CHARSET_8859_1},
    {"8859/2", CHARSET_8859_2}, {"8859/3", CHARSET_8859_3},   {"8859/4", CHARSET_8859_4},
    {"8859/5", CHARSET_8859_5}, {"8859/6", CHARSET_8859_6},   {"8859/7", CHARSET_8859_7},
    {"8859/8", CHARSET_8859_8}, {"8859/9", CHARSET_8859_9},
};

// From read on: the general loop, which moves the text down past each
// dropped escape sequence.
size_t CleanFrom(char* text, size_t read, size_t end, char component, char escape, char subcomponent) {
    read = FindSpecial(text, read, end, component, subcomponent, escape);
    size_t write = read;
    while (read < end) {
        const char ch = text[read];
        // Separators are tested first: an escape character that equals the
        // component or subcomponent character is a separator, never an escape.
        if (ch == component || ch == subcomponent) {
            text[write++] = ' ';
            ++read;
        } else {
            // An escape sequence runs through the next escape character and is
            // dropped whole; without a closing escape the field ends here.
            const void* close = std::memchr(text + read + 1, escape, end - read - 1);
            if (close == nullptr) break;
            read = static_cast<size_t>(static_cast<const char*>(close) - text) + 1;
        }
        const size_t next = FindSpecial(text, read, end, component, subcomponent, escape);
        if (write != read) std::memmove(text + write, text + read, next - read);
        write += next - read;
        read = next;
    }
    return write;
}

// CleanFieldTextPadded's callers promise 16 readable bytes after the text.
static_assert(Block::kBlockSize <= 16, "a padded block stays within the padding");

// Until the first escape character nothing moves: separators become spaces
// where they stand, which is all most fields need. Blocks that hold no
// escape are done at once (16 bytes with SSE2 or NEON, 8 elsewhere);
// padded, the last partial block is too.

template <bool kPadded>
uint32_t Clean(char* text, uint32_t length, char component, char escape, char subcomponent) {
    using B = Block;
    const size_t end = length;
    size_t read = 0;
    const B::Bytes vc = B::Splat(static_cast<unsigned char>(component));
    const B::Bytes vs = B::Splat(static_cast<unsigned char>(subcomponent));
    const B::Bytes ve = B::Splat(static_cast<unsigned char>(escape));
    const B::Bytes space = B::Splat(' ');
    while (read < end && (kPadded || end - read >= B::kBlockSize)) {
        const size_t left = end - read;
        // Lanes past the end of the text (padding) take no part.
        const B::Mask valid = left >= B::kBlockSize ? ~B::Mask{0} : B::FirstLanes(left);
        const B::Bytes v = B::Load(text + read);
        const B::Lanes separators = B::Or(B::Equal(v, vc), B::Equal(v, vs));
        // An escape character equal to a separator is a separator. A block
        // with an escape goes to the general loop.
        if ((B::ToMask(B::AndNot(separators, B::Equal(v, ve))) & valid) != 0) break;
        const B::Mask separatorMask = B::ToMask(separators) & valid;
        if (separatorMask != 0) {
            if (left >= B::kBlockSize) {
                B::Store(text + read, B::Select(separators, space, v));
            } else {
                // Only the text's own bytes are written.
                for (B::Mask m = separatorMask; m != 0; m = B::DropFirstLane(m)) {
                    text[read + B::FirstLane(m)] = ' ';
                }
            }
        }
        read += left >= B::kBlockSize ? B::kBlockSize : left;
    }
    return static_cast<uint32_t>(CleanFrom(text, read, end, component, escape, subcomponent));
}

}  // namespace

uint32_t CleanFieldText(char* text, uint32_t length, char component, char escape, char subcomponent) {
    return Clean<false>(text, length, component, escape, subcomponent);
}

uint32_t CleanFieldTextPadded(char* text, uint32_t length, char component, char escape, char subcomponent) {
    return Clean<true>(text, length, component, escape, subcomponent);
}

int32_t CleanFieldValue(char* text, uint32_t length, char component, char repetition, char escape,
                        char subcomponent) {
    // Repetition separators stay in the text as they are.
    static_cast<void>(repetition);
    // No scratch area is used, so the "field goes out uncleaned" fallback cannot occur.
    const uint32_t n = CleanFieldText(text, length, component, escape, subcomponent);
    text[n] = '\0';
    // A field text longer than 2 GiB cannot have its length reported here.
    return static_cast<int32_t>(n);
}

int32_t CharsetFromName(const char* name) {
    if (name == nullptr) return CHARSET_UNKNOWN;
    for (const CharsetName& entry : kCharsetNames) {
        if (std::strstr(name, entry.substring) != nullptr) return entry.code;
    }
    return CHARSET_UNKNOWN;
}

}  // namespace hl7
