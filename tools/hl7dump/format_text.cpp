// --format text: the document as an indented tree for people.
//
//   File: adt.hl7
//   MSH
//     Sending Application: GHH ADT
//     Message Type: ADT A01
//   PID
//     Patient Name: Smith John
//
//   Properties
//     MSH--Message Type: ADT A01
//
//   Character set: CHARSET_ASCII (7); texts decoded as UTF-8, else ISO-8859-1
//
// A segment (or any element holding other elements, or no text) is a
// heading; a field is one "Label: text" line. Texts are decoded to UTF-8, and
// control characters, which could move the cursor or switch the terminal's
// modes, are shown as U+FFFD. In "File:", a byte of the name that is not
// part of valid UTF-8 is shown as \xHH. Colour marks headings and labels
// when wanted.
#include <cstring>
#include <string>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "hostkit/plain_run.h"
#include "formatter.h"

namespace hl7dump {

namespace {

const char* const kBold = "\x1b[1m";
const char* const kSegment = "\x1b[1;34m";
const char* const kLabel = "\x1b[36m";
const char* const kReset = "\x1b[0m";

// Appends utf8 with everything but TAB below U+0020, DEL and the C1
// controls as U+FFFD.
void AppendForTerminal(const std::string& utf8, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;  // printable ASCII goes over in one append
        while (run < n && s[run] >= 0x20 && s[run] < 0x7F) ++run;
        if (run > i) {
            out.append(utf8, i, run - i);
            i = run;
            if (i == n) break;
        }
        const uint32_t cp = NextCodePoint(utf8, i);
        const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
        AppendCodePoint(control ? kReplacementCharacter : cp, out);
    }
}

// Printable ASCII decodes to itself in every character set and is safe on a
// terminal.
bool Printable(const char* bytes, size_t size) {
    return hostkit::PlainRunPadded<>(bytes, size) == size;
}

class TextDocument : public DocumentFormatter {
public:
    TextDocument(Sections sections, bool colour) : sections_(sections), colour_(colour) {}

    void Begin(const DocumentInfo& info, Spool&) override {
        display_ = info.display;
        segments_ = 0;
    }

    void Segment(const SegmentBuilder& segment, TextDecoder& decoder, Spool& body) override {
        SpoolWriter out(body);
        ++segments_;
        for (size_t i = 0; i < segment.Count(); ++i) {
            const SegmentBuilder::Node& node = segment.At(i);
            // Room for the plain form of the line: the indent, the paint and
            // separators (under 40 bytes), the name and the text as they are.
            out.Ensure(node.depth * 2 + 40 + node.nameSize + node.textSize);
            out.Spaces(node.depth * 2);
            const bool heading = node.hasChildren || !node.hasText;
            const char* style = heading ? (node.depth == 0 ? kSegment : kBold) : kLabel;
            if (colour_) out.Put(style, std::strlen(style));
            const char* name = segment.Name(node);
            if (Printable(name, node.nameSize)) {
                out.PutPadded(name, node.nameSize);
            } else {
                name_.clear();
                decoder.Decode(name, node.nameSize, name_);
                text_.clear();
                AppendForTerminal(name_, text_);
                out.Ensure(text_.size() + 40 + node.textSize);
                out.Put(text_);
            }
            if (!heading) out.Put(':');
            if (colour_) out.Put(kReset, std::strlen(kReset));
            if (node.hasText && node.textSize > 0) {
                if (heading) {
                    out.Put(": ");
                } else {
                    out.Put(' ');
                }
                Text(segment, node, decoder, out);
            }
            out.Put('\n');
        }
    }

    void End(const DocumentEnd& end, DocumentDecoders& decoders, std::string& head,
             Spool& body) override {
        name_.clear();
        AppendForTerminal(FileNameToUtf8(display_, true), name_);
        head.clear();
        Paint(kBold, "File: " + name_, false, head);
        head += '\n';
        std::string& out = text_;
        out.clear();
        bool first = true;
        auto section = [&]() {
            if (!first) out += '\n';
            first = false;
        };
        if (sections_.elements) {
            section();
            if (segments_ == 0) out += "(no elements)\n";
        }
        if (sections_.properties) {
            section();
            TextDecoder& decoder = decoders.ForProperties(end.charset);
            const int32_t count = end.list != nullptr ? end.list->count : 0;
            if (count == 0) {
                Paint(kBold, "Properties:", false, out);
                out += " none\n";
            } else {
                Paint(kBold, "Properties", false, out);
                out += '\n';
            }
            for (int32_t i = 0; i < count; ++i) {
                const PropertyEntry& entry = end.list->entries[i];
                out += "  ";
                Decoded(decoder, entry.key);
                Paint(kLabel, name_, true, out);
                if (HasValue(entry) && entry.value[0] != '\0') {
                    out += ' ';
                    Decoded(decoder, entry.value);
                    AppendForTerminal(name_, out);
                }
                out += '\n';
            }
        }
        if (sections_.charset) {
            section();
            Paint(kBold, "Character set:", false, out);
            out += ' ';
            out += hostkit::CharsetName(end.charset);
            out += " (" + std::to_string(end.charset) + "); texts decoded as " +
                   decoders.Names(end.charset) + "\n";
        }
        body.Append(out);
    }

private:
    // text, made safe for the terminal, painted when colour is on; colon
    // adds a ':' inside the paint.
    void Paint(const char* style, const std::string& text, bool colon, std::string& out) const {
        if (colour_) out += style;
        if (&text == &name_) {
            AppendForTerminal(text, out);
        } else {
            out += text;
        }
        if (colon) out += ':';
        if (colour_) out += kReset;
    }

    void Decoded(TextDecoder& decoder, const char* bytes) {
        name_.clear();
        decoder.Decode(bytes, std::strlen(bytes), name_);
    }

    // Writes the node's text into room of its size, and of 16 at least (the
    // bytes are copied as whole blocks), with one byte of room after it.
    void Text(const SegmentBuilder& segment, const SegmentBuilder::Node& node,
              TextDecoder& decoder, SpoolWriter& out) {
        // Most texts go over as they are.
        const char* bytes = segment.Text(node);
        if (Printable(bytes, node.textSize)) {
            out.PutPadded(bytes, node.textSize);
            return;
        }
        name_.clear();
        decoder.Decode(bytes, node.textSize, name_);
        text_.clear();
        AppendForTerminal(name_, text_);
        out.Ensure(text_.size() + 1);
        out.Put(text_);
    }

    Sections sections_;
    bool colour_;
    std::string display_;
    size_t segments_ = 0;
    std::string name_;  // scratch: a decoded name, key or text
    std::string text_;  // scratch: the same made safe, or what follows the last segment
};

}  // namespace

Formatter TextFormat(Sections sections, bool colour) {
    Formatter format = Formatter::Of<TextDocument>(sections, colour);
    format.separator = "\n";
    format.wantsSegments = sections.elements;
    format.wantsStream = sections.elements || sections.charset;
    return format;
}

}  // namespace hl7dump
