// Field text cleaning and MSH-18 character-set names.
//
// CleanFieldValue works in place: its output is never longer than its input,
// so a write position trailing the read position needs no second buffer.
// Separators are rewritten where they stand; only a dropped escape sequence
// makes the rest of the field move down.
#include "parser/clean_field.h"

#include <cstddef>
#include <cstring>

#include "hl7reader/host_abi.h"
#include "input/byte_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Until the first escape character nothing moves: separators become spaces
// where they stand, which is all most fields need. Blocks of 16 bytes that
// hold no escape are done at once; padded, the last partial block is too.
template <bool kPadded>
uint32_t Clean(char* text, uint32_t length, char component, char escape, char subcomponent) {
    const size_t end = length;
    size_t read = 0;
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi8(component);
    const __m128i vs = _mm_set1_epi8(subcomponent);
    const __m128i ve = _mm_set1_epi8(escape);
    const __m128i space = _mm_set1_epi8(' ');
    while (read < end && (kPadded || end - read >= 16)) {
        const size_t left = end - read;
        // Lanes past the end of the text (padding) take no part.
        const unsigned valid = left >= 16 ? 0xFFFFu : (1u << left) - 1;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + read));
        const __m128i separators = _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vs));
        const unsigned separatorMask = static_cast<unsigned>(_mm_movemask_epi8(separators)) & valid;
        // An escape character equal to a separator is a separator.
        const unsigned escapeMask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(separators, _mm_cmpeq_epi8(v, ve)))) &
            valid;
        if (escapeMask != 0) break;  // the general loop takes this block
        if (separatorMask != 0) {
            if (left >= 16) {
                const __m128i cleaned =
                    _mm_or_si128(_mm_andnot_si128(separators, v), _mm_and_si128(separators, space));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(text + read), cleaned);
            } else {
                // Only the text's own bytes are written.
                for (unsigned m = separatorMask; m != 0; m &= m - 1)
                    text[read + static_cast<size_t>(__builtin_ctz(m))] = ' ';
            }
        }
        read += left >= 16 ? 16 : left;
    }
#endif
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
