// Escaping names for messages and for the report.
#include "messages.h"

#include <cstdint>

namespace hl7dump {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexByte(const char* prefix, unsigned char byte, std::string& out) {
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// The length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not).
size_t Utf8Length(const std::string& text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(i);
    size_t length;
    uint32_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    AppendHexByte("\\x", byte, out);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string FileMessage(const std::string& name, const std::string& cause) {
    return "hl7dump: " + EscapeControls(name) + ": " + EscapeControls(cause) + "\n";
}

void PrintFileMessage(const std::string& name, const std::string& cause) {
    std::fputs(FileMessage(name, cause).c_str(), stderr);
}

std::string JsonName(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = Utf8Length(text, i);
        if (length == 0) {
            AppendHexByte("\\udc", byte, out);
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendHexByte("\\u00", byte, out);
        } else {
            out += static_cast<char>(byte);
        }
        i += length;
    }
    return out;
}

}  // namespace hl7dump
