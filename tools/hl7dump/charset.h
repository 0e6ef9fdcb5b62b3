// Turning the module's text bytes into UTF-8 for people and for JSON and XML.
//
// The module hands texts over in the document's character set, the code that
// MSH-18 gave (TOKEN_CHARSET records, ReaderCharset). The decoding per code:
//
//   CHARSET_8859_1                     ISO-8859-1: each byte is the code
//                                      point of the same number
//   CHARSET_8859_2 .. CHARSET_8859_9   iconv from ISO-8859-2 .. ISO-8859-9
//   CHARSET_UNICODE                    UTF-8, which is how real feeds mean
//                                      "UNICODE" in MSH-18
//   CHARSET_ASCII, CHARSET_UNKNOWN     valid UTF-8 passes through, every other
//   and any other code                 byte is read as ISO 8859-1: feeds that
//                                      declare nothing send either
//
// Bytes that still do not decode (broken UTF-8, holes in an ISO 8859 part)
// become U+FFFD. The result is always valid UTF-8 without surrogates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hl7dump {

// One decoding. Holds an iconv descriptor where it needs one, so it belongs
// to one thread.
class TextDecoder {
public:
    explicit TextDecoder(int32_t charset);
    ~TextDecoder();
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    // "ISO-8859-2", "UTF-8", "UTF-8, else ISO-8859-1", ...
    const std::string& Name() const { return name_; }
    // Appends the UTF-8 form of size bytes to out.
    void Decode(const char* bytes, size_t size, std::string& out);
    void Decode(const std::string& bytes, std::string& out) {
        Decode(bytes.data(), bytes.size(), out);
    }
    std::string Decode(const std::string& bytes) {
        std::string out;
        Decode(bytes, out);
        return out;
    }

private:
    enum class Mode { Utf8, Utf8OrLatin1, Iconv, Latin1, AsciiOnly };
    Mode mode_;
    std::string name_;
    void* iconv_ = nullptr;  // iconv_t when mode_ is Iconv
};

// The decoders of one document, followed as its token stream goes by: the
// stream may switch the character set at each MSH (a TOKEN_CHARSET record
// inside it), and the switch holds for that whole MSH segment and on, so a
// segment is decoded with the set in force when it closes. Properties are
// decoded with the code ReaderCharset reported, the one in force at the end
// of the document. Decoders are kept across documents (they hold iconv
// descriptors); Reset starts the next document.
class DocumentDecoders {
public:
    DocumentDecoders();
    void Reset();
    // A TOKEN_CHARSET record.
    void Switch(int32_t charset) { current_ = charset; }
    // The decoder for the segment that has just closed.
    TextDecoder& ForSegment();
    TextDecoder& ForProperties(int32_t charset) { return Get(charset); }
    // The decodings the segments and the properties used, in document order,
    // joined by " then " when there are several.
    std::string Names(int32_t propertiesCharset);

private:
    TextDecoder& Get(int32_t charset);

    int32_t current_ = 0;
    std::vector<int32_t> used_;  // the charset of each run of segments
    std::vector<std::unique_ptr<TextDecoder>> decoders_;
    std::vector<int32_t> codes_;  // the charset of each decoder
};

// Length of the well-formed UTF-8 sequence at s (n bytes available), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    auto continuation = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// File names are bytes on POSIX systems, which need not be UTF-8. For the
// text and XML outputs: valid UTF-8 as it stands, and each byte that is not
// part of it as \xHH (hexBytes: for people, who then see which byte it was)
// or as U+FFFD. (The JSON output and the report keep every name exactly:
// JsonName in messages.h.)
std::string FileNameToUtf8(const std::string& name, bool hexBytes);

// Code point iteration over valid UTF-8 (what the decoders produce).
uint32_t NextCodePoint(const std::string& utf8, size_t& index);
void AppendCodePoint(uint32_t codePoint, std::string& out);

constexpr uint32_t kReplacementCharacter = 0xFFFD;

}  // namespace hl7dump
