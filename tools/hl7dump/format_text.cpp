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
// modes, are shown as U+FFFD. Colour marks headings and labels when wanted.
#include <string>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "report.h"

namespace hl7dump {

namespace {

const char* const kBold = "\x1b[1m";
const char* const kSegment = "\x1b[1;34m";
const char* const kLabel = "\x1b[36m";
const char* const kReset = "\x1b[0m";

// Everything but TAB below U+0020, DEL and the C1 controls becomes U+FFFD.
std::string ForTerminal(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const uint32_t cp = NextCodePoint(utf8, i);
        const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
        AppendCodePoint(control ? kReplacementCharacter : cp, out);
    }
    return out;
}

class TextFormatter : public Formatter {
public:
    TextFormatter(Sections sections, bool colour) : sections_(sections), colour_(colour) {}

    std::string Separator() const override { return "\n"; }

    std::string Format(const DocumentReport& report) const override {
        DocumentDecoders decoders(report);
        std::string out = Paint(kBold, "File: " + ForTerminal(FileNameToUtf8(report.display)));
        out += '\n';
        bool first = true;
        auto section = [&]() {
            if (!first) out += '\n';
            first = false;
        };
        if (sections_.elements) {
            section();
            if (report.document.elements.empty()) out += "(no elements)\n";
            for (size_t i = 0; i < report.document.elements.size(); ++i) {
                Element(report.document.elements[i], 0, decoders.ForElement(i), out);
            }
        }
        if (sections_.properties) {
            section();
            TextDecoder& decoder = decoders.ForProperties();
            if (report.properties.empty()) {
                out += Paint(kBold, "Properties:") + " none\n";
            } else {
                out += Paint(kBold, "Properties") + "\n";
            }
            for (const Property& property : report.properties) {
                out += "  " + Paint(kLabel, ForTerminal(decoder.Decode(property.key)) + ":");
                if (property.hasValue && !property.value.empty()) {
                    out += ' ';
                    out += ForTerminal(decoder.Decode(property.value));
                }
                out += '\n';
            }
        }
        if (sections_.charset) {
            section();
            out += Paint(kBold, "Character set:") + ' ' + hl7host::CharsetName(report.charset) +
                   " (" + std::to_string(report.charset) + "); texts decoded as " +
                   decoders.Names() + "\n";
        }
        return out;
    }

private:
    std::string Paint(const char* style, const std::string& text) const {
        return colour_ ? style + text + kReset : text;
    }

    void Element(const hl7host::Element& element, size_t depth, TextDecoder& decoder,
                 std::string& out) const {
        const std::string name = ForTerminal(decoder.Decode(element.name));
        out.append(depth * 2, ' ');
        const bool heading = !element.children.empty() || !element.hasText;
        if (heading) {
            out += Paint(depth == 0 ? kSegment : kBold, name);
            if (element.hasText && !element.text.empty()) {
                out += ": " + ForTerminal(decoder.Decode(element.text));
            }
        } else {
            out += Paint(kLabel, name + ":");
            if (!element.text.empty()) out += ' ' + ForTerminal(decoder.Decode(element.text));
        }
        out += '\n';
        for (const hl7host::Element& child : element.children) {
            Element(child, depth + 1, decoder, out);
        }
    }

    Sections sections_;
    bool colour_;
};

}  // namespace

std::unique_ptr<Formatter> MakeTextFormatter(Sections sections, bool colour) {
    return std::make_unique<TextFormatter>(sections, colour);
}

}  // namespace hl7dump
