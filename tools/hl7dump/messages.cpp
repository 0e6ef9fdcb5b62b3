// Escaping names for messages and for the report.
#include "messages.h"

#include <cstdint>

#include "charset.h"

namespace hl7dump {

// Makes names and causes fit for two places: EscapeControls keeps a message to one line on
// standard error, and AppendJsonString writes the body of a JSON string. Both fall back on
// AppendHexByte for bytes without a short escape. The two forms differ, so a text must go through
// just one of them, and once: a second pass would double the backslashes of the first.
void AppendHexByte(const char* prefix, unsigned char byte, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast 0xC3, the start of a two-byte UTF-8 letter, could
        // be negative, pass as below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            // Doubled so that a backslash followed by n in a name cannot be mistaken for an
            // escaped newline.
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

void AppendJsonString(const char* text, size_t size, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;) {
        // Printable ASCII other than " and \ goes over in one append.
        size_t run = i;
        while (run < size && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '"' && s[run] != '\\') ++run;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            // Without this the code below would read s[size].
            if (i == size) break;
        }
        const unsigned char byte = s[i];
        if (byte >= 0x80) {
            const size_t length = Utf8SequenceLength(s + i, size - i);
            if (length == 0) {
                AppendHexByte("\\udc", byte, out);
                ++i;
            } else {
                out.append(text + i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: AppendHexByte("\\u00", byte, out);  // the other bytes below 0x20
        }
    }
}

std::string JsonName(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    AppendJsonString(text.data(), text.size(), out);
    return out;
}

}  // namespace hl7dump
