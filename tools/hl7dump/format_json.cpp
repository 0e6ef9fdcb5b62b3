// --format json: one JSON object per document, on one line (several
// documents make JSON Lines):
//
//   {"file":"adt.hl7","bytes":812,
//    "charset":{"code":14,"name":"CHARSET_8859_1"},"decoding":"ISO-8859-1",
//    "elements":[{"name":"MSH","elements":[{"name":"Sending Application","text":"GHH"}, ...]}, ...],
//    "properties":[{"key":"MSH--Message Type","value":"ADT A01"}, ...]}
//
// Elements are in document order; an element has "text" when the stream gave
// it text and "elements" when it holds others or has no text (an empty
// segment). Properties are in export order. --properties or --charset leave
// out the other members. Texts are decoded to UTF-8 (charset.h), and the
// control characters JSON forbids raw are escaped, so every line is valid
// JSON and valid UTF-8.
#include <string>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "report.h"

namespace hl7dump {

namespace {

void AppendString(const std::string& utf8, std::string& out) {
    out += '"';
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

class JsonFormatter : public Formatter {
public:
    explicit JsonFormatter(Sections sections) : sections_(sections) {}

    std::string Format(const DocumentReport& report) const override {
        DocumentDecoders decoders(report);
        std::string out = "{\"file\":";
        AppendString(FileNameToUtf8(report.name), out);
        out += ",\"bytes\":" + std::to_string(report.bytes);
        if (sections_.charset) {
            out += ",\"charset\":{\"code\":" + std::to_string(report.charset) + ",\"name\":";
            AppendString(hl7host::CharsetName(report.charset), out);
            out += '}';
        }
        out += ",\"decoding\":";
        AppendString(decoders.Names(), out);
        if (sections_.elements) {
            out += ",\"elements\":[";
            for (size_t i = 0; i < report.document.elements.size(); ++i) {
                if (i > 0) out += ',';
                Element(report.document.elements[i], decoders.ForElement(i), out);
            }
            out += ']';
        }
        if (sections_.properties) {
            TextDecoder& decoder = decoders.ForProperties();
            out += ",\"properties\":[";
            for (size_t i = 0; i < report.properties.size(); ++i) {
                const Property& property = report.properties[i];
                if (i > 0) out += ',';
                out += "{\"key\":";
                AppendString(decoder.Decode(property.key), out);
                out += ",\"value\":";
                if (property.hasValue) {
                    AppendString(decoder.Decode(property.value), out);
                } else {
                    out += "null";
                }
                out += '}';
            }
            out += ']';
        }
        out += "}\n";
        return out;
    }

private:
    static void Element(const hl7host::Element& element, TextDecoder& decoder, std::string& out) {
        out += "{\"name\":";
        AppendString(decoder.Decode(element.name), out);
        if (element.hasText) {
            out += ",\"text\":";
            AppendString(decoder.Decode(element.text), out);
        }
        if (!element.children.empty() || !element.hasText) {
            out += ",\"elements\":[";
            for (size_t i = 0; i < element.children.size(); ++i) {
                if (i > 0) out += ',';
                Element(element.children[i], decoder, out);
            }
            out += ']';
        }
        out += '}';
    }

    Sections sections_;
};

}  // namespace

std::unique_ptr<Formatter> MakeJsonFormatter(Sections sections) {
    return std::make_unique<JsonFormatter>(sections);
}

}  // namespace hl7dump
