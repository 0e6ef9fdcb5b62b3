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
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "plain_run.h"
#include "report.h"

namespace hl7dump {

namespace {

void AppendString(const std::string& utf8, std::string& out) {
    out += '"';
    const char* s = utf8.data();
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;  // bytes that need no escape go over in one append
        while (run < n && static_cast<unsigned char>(s[run]) >= 0x20 && s[run] != '"' &&
               s[run] != '\\')
            ++run;
        if (run > i) {
            out.append(s + i, run - i);
            i = run;
            if (i == n) break;
        }
        const unsigned char c = static_cast<unsigned char>(s[i++]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    out += '"';
}

class JsonDocument : public DocumentFormatter {
public:
    explicit JsonDocument(Sections sections) : sections_(sections) {}

    void Begin(const DocumentInfo& info, Spool&) override {
        name_ = info.name;
        segments_ = 0;
    }

    void Segment(const SegmentBuilder& segment, TextDecoder& decoder, Spool& body) override {
        std::string& out = body.Text();
        if (segments_++ > 0) out += ',';
        WalkSegment(
            segment, stack_,
            [&](const SegmentBuilder::Node& node, bool later) {
                if (later) out += ',';
                out += "{\"name\":";
                String(decoder, segment.Name(node), node.nameSize, out);
                if (node.hasText) {
                    out += ",\"text\":";
                    String(decoder, segment.Text(node), node.textSize, out);
                }
                if (node.children > 0 || !node.hasText) out += ",\"elements\":[";
            },
            [&](const SegmentBuilder::Node& node) {
                if (node.children > 0 || !node.hasText) out += ']';
                out += '}';
            });
    }

    void End(const DocumentEnd& end, DocumentDecoders& decoders, std::string& head,
             Spool& body) override {
        head = "{\"file\":";
        AppendString(FileNameToUtf8(name_), head);
        head += ",\"bytes\":" + std::to_string(end.bytes);
        if (sections_.charset) {
            head += ",\"charset\":{\"code\":" + std::to_string(end.charset) + ",\"name\":";
            AppendString(hl7host::CharsetName(end.charset), head);
            head += '}';
        }
        head += ",\"decoding\":";
        AppendString(decoders.Names(end.charset), head);
        std::string& out = body.Text();
        if (sections_.elements) {
            head += ",\"elements\":[";
            out += ']';
        }
        if (sections_.properties) {
            TextDecoder& decoder = decoders.ForProperties(end.charset);
            out += ",\"properties\":[";
            const int32_t count = end.list != nullptr ? end.list->count : 0;
            for (int32_t i = 0; i < count; ++i) {
                const PropertyEntry& entry = end.list->entries[i];
                if (i > 0) out += ',';
                out += "{\"key\":";
                String(decoder, entry.key, std::strlen(entry.key), out);
                out += ",\"value\":";
                if (HasValue(entry)) {
                    String(decoder, entry.value, std::strlen(entry.value), out);
                } else {
                    out += "null";
                }
                out += '}';
            }
            out += ']';
        }
        out += "}\n";
    }

private:
    void String(TextDecoder& decoder, const char* bytes, size_t size, std::string& out) {
        // Printable ASCII other than " and \ decodes to itself in every
        // character set and needs no escape: most texts go over as they are.
        if (PlainRun<'"', '\\'>(bytes, size) == size) {
            out += '"';
            out.append(bytes, size);
            out += '"';
            return;
        }
        scratch_.clear();
        decoder.Decode(bytes, size, scratch_);
        AppendString(scratch_, out);
    }

    Sections sections_;
    std::string name_;
    size_t segments_ = 0;
    std::vector<size_t> stack_;
    std::string scratch_;
};

class JsonFormatter : public Formatter {
public:
    explicit JsonFormatter(Sections sections) : sections_(sections) {}
    bool WantsSegments() const override { return sections_.elements; }
    std::unique_ptr<DocumentFormatter> NewDocument() const override {
        return std::make_unique<JsonDocument>(sections_);
    }

private:
    Sections sections_;
};

}  // namespace

std::unique_ptr<Formatter> MakeJsonFormatter(Sections sections) {
    return std::make_unique<JsonFormatter>(sections);
}

}  // namespace hl7dump
