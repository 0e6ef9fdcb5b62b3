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
// JSON and valid UTF-8. "file" is the name exactly, as in the report: a byte
// that is not part of valid UTF-8 is written as \udcXX (messages.h).
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "hostkit/plain_run.h"
#include "messages.h"
#include "formatter.h"

namespace hl7dump {

namespace {

void AppendString(const std::string& utf8, std::string& out) {
    out += '"';
    AppendJsonString(utf8.data(), utf8.size(), out);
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
        SpoolWriter out(body);
        out.Ensure(1);
        if (segments_++ > 0) out.Put(',');
        // Each node makes room for its plain form at once: the fixed pieces
        // (under 40 bytes) and its name and text as they are.
        WalkSegment(
            segment, stack_,
            [&](const SegmentBuilder::Node& node, bool later) {
                out.Ensure(40 + node.nameSize + node.textSize);
                if (later) out.Put(',');
                out.Put("{\"name\":");
                String(decoder, segment.Name(node), node.nameSize, node.textSize + 32, out);
                if (node.hasText) {
                    out.Put(",\"text\":");
                    String(decoder, segment.Text(node), node.textSize, 16, out);
                }
                if (node.hasChildren || !node.hasText) out.Put(",\"elements\":[");
            },
            [&](const SegmentBuilder::Node& node) {
                out.Ensure(2);
                if (node.hasChildren || !node.hasText) out.Put(']');
                out.Put('}');
            });
    }

    void End(const DocumentEnd& end, DocumentDecoders& decoders, std::string& head,
             Spool& body) override {
        head = "{\"file\":\"";
        head += JsonName(name_);
        head += '"';
        head += ",\"bytes\":" + std::to_string(end.bytes);
        if (sections_.charset) {
            head += ",\"charset\":{\"code\":" + std::to_string(end.charset) + ",\"name\":";
            AppendString(hostkit::CharsetName(end.charset), head);
            head += '}';
        }
        head += ",\"decoding\":";
        AppendString(decoders.Names(end.charset), head);
        std::string& out = tail_;
        out.clear();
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
                Decoded(decoder, entry.key, out);
                out += ",\"value\":";
                if (HasValue(entry)) {
                    Decoded(decoder, entry.value, out);
                } else {
                    out += "null";
                }
                out += '}';
            }
            out += ']';
        }
        out += "}\n";
        body.Append(out);
    }

private:
    // A property's key or value, decoded, as a JSON string.
    void Decoded(TextDecoder& decoder, const char* bytes, std::string& out) {
        scratch_.clear();
        decoder.Decode(bytes, std::strlen(bytes), scratch_);
        AppendString(scratch_, out);
    }

    // Writes the bytes as a JSON string into room of size + 2 bytes, and of
    // 17 at least (the bytes are copied as whole blocks); after are more
    // bytes of room, which a longer escaped form keeps.
    void String(TextDecoder& decoder, const char* bytes, size_t size, size_t after,
                SpoolWriter& out) {
        // Printable ASCII other than " and \ decodes to itself in every
        // character set and needs no escape: most texts go over as they are.
        if (hostkit::PlainRunPadded<'"', '\\'>(bytes, size) == size) {
            out.Put('"');
            out.PutPadded(bytes, size);
            out.Put('"');
            return;
        }
        scratch_.clear();
        decoder.Decode(bytes, size, scratch_);
        escaped_.clear();
        AppendString(scratch_, escaped_);
        out.Ensure(escaped_.size() + after);
        out.Put(escaped_);
    }

    Sections sections_;
    std::string name_;
    size_t segments_ = 0;
    std::vector<size_t> stack_;
    std::string scratch_;  // a decoded text
    std::string escaped_;  // the same as a JSON string
    std::string tail_;     // what follows the last segment
};

}  // namespace

Formatter JsonFormat(Sections sections) {
    Formatter format = Formatter::Of<JsonDocument>(sections);
    format.wantsSegments = sections.elements;
    return format;
}

}  // namespace hl7dump
