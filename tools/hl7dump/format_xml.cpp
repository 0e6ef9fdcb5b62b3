// --format xml: one XML document for the whole run, each file one <file>:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <hl7dump>
//     <file name="adt.hl7" bytes="812" decoding="ISO-8859-1">
//       <segment label="MSH">
//         <field label="Sending Application">GHH</field>
//       </segment>
//       <properties>
//         <property key="MSH--Message Type">ADT A01</property>
//       </properties>
//       <charset code="14" name="CHARSET_8859_1"/>
//     </file>
//   </hl7dump>
//
// Top-level elements of the token stream are segments, the elements inside
// them fields; each carries its label as an attribute. Texts are decoded to
// UTF-8 (charset.h) and escaped; characters that XML 1.0 does not allow (most
// controls, U+FFFE, U+FFFF) are replaced by U+FFFD; TAB, LF and CR are
// written as character references so that no parser normalises them away.
//
// The file name is the name attribute, as UTF-8; a byte that is not part of
// valid UTF-8 is U+FFFD there. When that attribute cannot give the name's
// bytes back (such a byte, or a character XML cannot hold), namehex holds
// them, two hex digits per byte, so no name is lost.
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "messages.h"
#include "hostkit/module_loader.h"
#include "hostkit/plain_run.h"
#include "formatter.h"

namespace hl7dump {

namespace {

// Whether XML 1.0 can hold the character (TAB, LF and CR as references).
bool XmlAllows(uint32_t cp) {
    return (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r') && cp != 0xFFFE && cp != 0xFFFF;
}

void AppendEscaped(const std::string& utf8, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;  // characters that need no reference go over in one append
        while (run < n && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '&' && s[run] != '<' &&
               s[run] != '>' && s[run] != '"')
            ++run;
        if (run > i) {
            out.append(utf8, i, run - i);
            i = run;
            if (i == n) break;
        }
        const uint32_t cp = NextCodePoint(utf8, i);
        switch (cp) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\t': out += "&#9;"; continue;
            case '\n': out += "&#10;"; continue;
            case '\r': out += "&#13;"; continue;
            default: break;
        }
        AppendCodePoint(XmlAllows(cp) ? cp : kReplacementCharacter, out);
    }
}

void AppendAttribute(const char* name, const std::string& utf8, std::string& out) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(utf8, out);
    out += '"';
}

// Whether the name attribute written from utf8, the UTF-8 form of the file
// name, gives back the name's bytes exactly: it does when the name is valid
// UTF-8 and holds no character that AppendEscaped replaces.
bool KeepsName(const std::string& name, const std::string& utf8) {
    if (utf8 != name) return false;  // bytes that are not UTF-8 were replaced
    for (size_t i = 0; i < utf8.size();) {
        if (!XmlAllows(NextCodePoint(utf8, i))) return false;
    }
    return true;
}

// Two lower-case hex digits per byte.
std::string HexBytes(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) AppendHexByte("", static_cast<unsigned char>(c), out);
    return out;
}

class XmlDocument : public DocumentFormatter {
public:
    explicit XmlDocument(Sections sections) : sections_(sections) {}

    void Begin(const DocumentInfo& info, Spool&) override { name_ = info.name; }

    void Segment(const SegmentBuilder& segment, TextDecoder& decoder, Spool& body) override {
        SpoolWriter out(body);
        // Each node makes room for its plain form at once: the indent, the
        // fixed pieces (under 40 bytes) and its name and text as they are.
        WalkSegment(
            segment, stack_,
            [&](const SegmentBuilder::Node& node, bool) {
                const size_t depth = node.depth + 2;
                out.Ensure(depth * 2 + 40 + node.nameSize + node.textSize);
                out.Spaces(depth * 2);
                if (depth == 2) {
                    out.Put("<segment label=\"");
                } else {
                    out.Put("<field label=\"");
                }
                Escaped(decoder, segment.Name(node), node.nameSize, node.textSize + 24, out);
                out.Put('"');
                const bool hasText = node.hasText && node.textSize > 0;
                if (!hasText && !node.hasChildren) {
                    out.Put("/>\n");
                    return;
                }
                out.Put('>');
                if (hasText) Escaped(decoder, segment.Text(node), node.textSize, 8, out);
                if (node.hasChildren) out.Put('\n');
            },
            [&](const SegmentBuilder::Node& node) {
                const size_t depth = node.depth + 2;
                const bool hasText = node.hasText && node.textSize > 0;
                if (!hasText && !node.hasChildren) return;  // written as <tag .../>
                out.Ensure(depth * 2 + 32);
                if (node.hasChildren) out.Spaces(depth * 2);
                if (depth == 2) {
                    out.Put("</segment>\n");
                } else {
                    out.Put("</field>\n");
                }
            });
    }

    void End(const DocumentEnd& end, DocumentDecoders& decoders, std::string& head,
             Spool& body) override {
        head = "  <file";
        const std::string name = FileNameToUtf8(name_, false);
        AppendAttribute("name", name, head);
        if (!KeepsName(name_, name)) AppendAttribute("namehex", HexBytes(name_), head);
        AppendAttribute("bytes", std::to_string(end.bytes), head);
        AppendAttribute("decoding", decoders.Names(end.charset), head);
        head += ">\n";
        std::string& out = tail_;
        out.clear();
        if (sections_.properties) {
            TextDecoder& decoder = decoders.ForProperties(end.charset);
            const int32_t count = end.list != nullptr ? end.list->count : 0;
            if (count == 0) {
                out += "    <properties/>\n";
            } else {
                out += "    <properties>\n";
                for (int32_t i = 0; i < count; ++i) {
                    const PropertyEntry& entry = end.list->entries[i];
                    out += "      <property";
                    Decode(decoder, entry.key, std::strlen(entry.key));
                    AppendAttribute("key", scratch_, out);
                    if (!HasValue(entry)) {
                        out += " novalue=\"true\"/>\n";
                        continue;
                    }
                    out += '>';
                    Decode(decoder, entry.value, std::strlen(entry.value));
                    AppendEscaped(scratch_, out);
                    out += "</property>\n";
                }
                out += "    </properties>\n";
            }
        }
        if (sections_.charset) {
            out += "    <charset";
            AppendAttribute("code", std::to_string(end.charset), out);
            AppendAttribute("name", hostkit::CharsetName(end.charset), out);
            out += "/>\n";
        }
        out += "  </file>\n";
        body.Append(out);
    }

private:
    void Decode(TextDecoder& decoder, const char* bytes, size_t size) {
        scratch_.clear();
        decoder.Decode(bytes, size, scratch_);
    }

    // Writes the escaped UTF-8 form of the bytes into room of size bytes,
    // and of 16 at least (the bytes are copied as whole blocks); after are
    // more bytes of room, which a longer escaped form keeps.
    // Printable ASCII other than the markup characters decodes to itself in
    // every character set and needs no reference: most texts go over as
    // they are.
    void Escaped(TextDecoder& decoder, const char* bytes, size_t size, size_t after,
                 SpoolWriter& out) {
        if (hostkit::PlainRunPadded<'&', '<', '>', '"'>(bytes, size) == size) {
            out.PutPadded(bytes, size);
            return;
        }
        Decode(decoder, bytes, size);
        escaped_.clear();
        AppendEscaped(scratch_, escaped_);
        out.Ensure(escaped_.size() + after);
        out.Put(escaped_);
    }

    Sections sections_;
    std::string name_;
    std::vector<size_t> stack_;
    std::string scratch_;  // a decoded text
    std::string escaped_;  // the same with its references
    std::string tail_;     // what follows the last segment
};

}  // namespace

Formatter XmlFormat(Sections sections) {
    Formatter format = Formatter::Of<XmlDocument>(sections);
    format.begin = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hl7dump>\n";
    format.end = "</hl7dump>\n";
    format.wantsSegments = sections.elements;
    return format;
}

}  // namespace hl7dump
