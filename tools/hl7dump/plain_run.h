// Runs of bytes that a format writes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hl7dump {

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Nonzero when some byte of word equals c.
constexpr uint64_t HasByte(uint64_t word, char c) {
    const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHigh;
}

}  // namespace detail

// The length of the run at the start of bytes of printable ASCII (0x20 to
// 0x7E) that holds none of Specials: bytes that decode to themselves in
// every character set and that the format needs not escape. Eight bytes are
// checked at a time; the word that holds the first other byte is finished
// byte by byte.
template <char... Specials>
size_t PlainRun(const char* bytes, size_t size) {
    using detail::kHigh;
    using detail::kOnes;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        uint64_t other = (word - kOnes * 0x20) & ~word & kHigh;  // a byte below 0x20
        other |= ((word + kOnes) | word) & kHigh;                // a byte of 0x7F or above
        ((other |= detail::HasByte(word, Specials)), ...);
        if (other != 0) break;
    }
    for (; i < size; ++i) {
        const char c = bytes[i];
        if (c < 0x20 || c >= 0x7F || ((c == Specials) || ...)) break;
    }
    return i;
}

}  // namespace hl7dump
