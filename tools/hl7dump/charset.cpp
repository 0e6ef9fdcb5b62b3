// Decoding of the module's texts into UTF-8; see charset.h for the rules.
#include "charset.h"

#include <cerrno>

#include "hl7reader/host_abi.h"
#include "messages.h"

#if !defined(HL7DUMP_NO_ICONV)
#  include <iconv.h>
#endif

namespace hl7dump {

namespace {

// bytes: UTF-8 sequences as they stand; any other byte becomes U+FFFD, or
// when latin1Fallback is set the ISO 8859-1 character of that byte.
void DecodeUtf8(const char* bytes, size_t n, bool latin1Fallback, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII, the bulk of every feed, go over in one append.
        size_t run = i;
        while (run < n && s[run] < 0x80) ++run;
        if (run > i) {
            out.append(bytes + i, run - i);
            i = run;
            if (i == n) break;
        }
        const size_t length = Utf8SequenceLength(s + i, n - i);
        if (length > 0) {
            out.append(bytes + i, length);
            i += length;
        } else {
            AppendCodePoint(latin1Fallback ? s[i] : kReplacementCharacter, out);
            ++i;
        }
    }
}

const char* IsoPartName(int32_t charset) {
    switch (charset) {
        case CHARSET_8859_1: return "ISO-8859-1";
        case CHARSET_8859_2: return "ISO-8859-2";
        case CHARSET_8859_3: return "ISO-8859-3";
        case CHARSET_8859_4: return "ISO-8859-4";
        case CHARSET_8859_5: return "ISO-8859-5";
        case CHARSET_8859_6: return "ISO-8859-6";
        case CHARSET_8859_7: return "ISO-8859-7";
        case CHARSET_8859_8: return "ISO-8859-8";
        case CHARSET_8859_9: return "ISO-8859-9";
        default: return nullptr;
    }
}

}  // namespace

// ---- TextDecoder -------------------------------------------------------------

TextDecoder::TextDecoder(int32_t charset) {
    if (charset == CHARSET_UNICODE) {
        mode_ = Mode::Utf8;
        name_ = "UTF-8";
        return;
    }
    const char* part = IsoPartName(charset);
    if (part == nullptr) {
        mode_ = Mode::Utf8OrLatin1;
        name_ = "UTF-8, else ISO-8859-1";
        return;
    }
    name_ = part;
    // ISO 8859-1 needs no converter: its bytes are the first 256 code points.
    if (charset == CHARSET_8859_1) {
        mode_ = Mode::Latin1;
        return;
    }
#if !defined(HL7DUMP_NO_ICONV)
    iconv_t cd = iconv_open("UTF-8", part);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        mode_ = Mode::Iconv;
        iconv_ = cd;
        return;
    }
#endif
    // No converter on this system: say so in the name, and keep what is
    // plain ASCII.
    mode_ = Mode::AsciiOnly;
    name_ += " (no converter: non-ASCII bytes replaced)";
}

TextDecoder::~TextDecoder() {
#if !defined(HL7DUMP_NO_ICONV)
    if (iconv_ != nullptr) iconv_close(static_cast<iconv_t>(iconv_));
#endif
}

void TextDecoder::Decode(const char* bytes, size_t size, std::string& out) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes);
    const auto* end = begin + size;
    switch (mode_) {
        case Mode::Utf8:
            DecodeUtf8(bytes, size, false, out);
            return;
        case Mode::Utf8OrLatin1:
            DecodeUtf8(bytes, size, true, out);
            return;
        case Mode::Latin1:
            for (const unsigned char* c = begin; c != end;) {
                const unsigned char* run = c;  // ASCII goes over in one append
                while (run != end && *run < 0x80) ++run;
                out.append(reinterpret_cast<const char*>(c), static_cast<size_t>(run - c));
                if (run == end) break;
                const char pair[2] = {static_cast<char>(0xC0 | (*run >> 6)),
                                      static_cast<char>(0x80 | (*run & 0x3F))};
                out.append(pair, 2);
                c = run + 1;
            }
            return;
        case Mode::AsciiOnly:
            for (const unsigned char* p = begin; p != end; ++p) {
                const unsigned char c = *p;
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    AppendCodePoint(kReplacementCharacter, out);
                }
            }
            return;
        case Mode::Iconv:
            break;
    }
#if !defined(HL7DUMP_NO_ICONV)
    iconv_t cd = static_cast<iconv_t>(iconv_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // glibc's iconv takes char** for the input; the bytes are not changed.
    char* in = const_cast<char*>(bytes);
    size_t inLeft = size;
    char buffer[1024];
    while (inLeft > 0) {
        char* outPos = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = iconv(cd, &in, &inLeft, &outPos, &outLeft);
        out.append(buffer, static_cast<size_t>(outPos - buffer));
        if (result != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // A byte with no character in this part (EILSEQ), or anything else
        // iconv refuses: one replacement character per byte, then go on.
        AppendCodePoint(kReplacementCharacter, out);
        ++in;
        --inLeft;
    }
#endif
}

// ---- DocumentDecoders ----------------------------------------------------------

DocumentDecoders::DocumentDecoders() { Reset(); }

void DocumentDecoders::Reset() {
    // The parser starts every document in ASCII until an MSH-18 says more.
    current_ = CHARSET_ASCII;
    used_.clear();
}

TextDecoder& DocumentDecoders::Get(int32_t charset) {
    for (size_t i = 0; i < codes_.size(); ++i) {
        if (codes_[i] == charset) return *decoders_[i];
    }
    codes_.push_back(charset);
    decoders_.push_back(std::make_unique<TextDecoder>(charset));
    return *decoders_.back();
}

TextDecoder& DocumentDecoders::ForSegment() {
    if (used_.empty() || used_.back() != current_) used_.push_back(current_);
    return Get(current_);
}

std::string DocumentDecoders::Names(int32_t propertiesCharset) {
    // The decodings that some segment used, in document order, then the one
    // for the properties; each name once.
    std::vector<const std::string*> names;
    auto add = [&](int32_t charset) {
        const std::string& name = Get(charset).Name();
        for (const std::string* n : names) {
            if (*n == name) return;
        }
        names.push_back(&name);
    };
    for (int32_t charset : used_) add(charset);
    add(propertiesCharset);
    std::string joined;
    for (const std::string* name : names) {
        if (!joined.empty()) joined += " then ";
        joined += *name;
    }
    return joined;
}

// ---- helpers -----------------------------------------------------------------------

std::string FileNameToUtf8(const std::string& name, bool hexBytes) {
    std::string out;
    out.reserve(name.size());
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        const size_t length = Utf8SequenceLength(s + i, n - i);
        if (length > 0) {
            out.append(name, i, length);
            i += length;
        } else if (hexBytes) {
            AppendHexByte("\\x", s[i], out);
            ++i;
        } else {
            AppendCodePoint(kReplacementCharacter, out);
            ++i;
        }
    }
    return out;
}

uint32_t NextCodePoint(const std::string& utf8, size_t& index) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const unsigned c = s[index];
    if (c < 0x80) {
        ++index;
        return c;
    }
    size_t length = 2;
    uint32_t cp = c & 0x1F;
    if (c >= 0xF0) {
        length = 4;
        cp = c & 0x07;
    } else if (c >= 0xE0) {
        length = 3;
        cp = c & 0x0F;
    }
    if (index + length > utf8.size()) {  // not produced by the decoders
        index = utf8.size();
        return kReplacementCharacter;
    }
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (s[index + k] & 0x3F);
    index += length;
    return cp;
}

void AppendCodePoint(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace hl7dump
