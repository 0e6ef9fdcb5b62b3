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
#include <string>

#include "charset.h"
#include "hostkit/module_loader.h"
#include "report.h"

namespace hl7dump {

namespace {

void AppendEscaped(const std::string& utf8, std::string& out) {
    size_t i = 0;
    while (i < utf8.size()) {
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
        const bool allowed = cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF;
        AppendCodePoint(allowed ? cp : kReplacementCharacter, out);
    }
}

std::string Attribute(const char* name, const std::string& utf8) {
    std::string out = " ";
    out += name;
    out += "=\"";
    AppendEscaped(utf8, out);
    out += '"';
    return out;
}

class XmlFormatter : public Formatter {
public:
    explicit XmlFormatter(Sections sections) : sections_(sections) {}

    std::string Begin() const override {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hl7dump>\n";
    }
    std::string End() const override { return "</hl7dump>\n"; }

    std::string Format(const DocumentReport& report) const override {
        DocumentDecoders decoders(report);
        std::string out = "  <file" + Attribute("name", FileNameToUtf8(report.name)) +
                          Attribute("bytes", std::to_string(report.bytes)) +
                          Attribute("decoding", decoders.Names()) + ">\n";
        if (sections_.elements) {
            for (size_t i = 0; i < report.document.elements.size(); ++i) {
                Element(report.document.elements[i], 2, decoders.ForElement(i), out);
            }
        }
        if (sections_.properties) {
            TextDecoder& decoder = decoders.ForProperties();
            if (report.properties.empty()) {
                out += "    <properties/>\n";
            } else {
                out += "    <properties>\n";
                for (const Property& property : report.properties) {
                    out += "      <property" + Attribute("key", decoder.Decode(property.key));
                    if (!property.hasValue) {
                        out += " novalue=\"true\"/>\n";
                        continue;
                    }
                    out += '>';
                    AppendEscaped(decoder.Decode(property.value), out);
                    out += "</property>\n";
                }
                out += "    </properties>\n";
            }
        }
        if (sections_.charset) {
            out += "    <charset" + Attribute("code", std::to_string(report.charset)) +
                   Attribute("name", hl7host::CharsetName(report.charset)) + "/>\n";
        }
        out += "  </file>\n";
        return out;
    }

private:
    static void Element(const hl7host::Element& element, size_t depth, TextDecoder& decoder,
                        std::string& out) {
        const char* tag = depth == 2 ? "segment" : "field";
        out.append(depth * 2, ' ');
        out += '<';
        out += tag;
        out += Attribute("label", decoder.Decode(element.name));
        const bool hasText = element.hasText && !element.text.empty();
        if (!hasText && element.children.empty()) {
            out += "/>\n";
            return;
        }
        out += '>';
        if (hasText) AppendEscaped(decoder.Decode(element.text), out);
        if (!element.children.empty()) {
            out += '\n';
            for (const hl7host::Element& child : element.children) {
                Element(child, depth + 1, decoder, out);
            }
            out.append(depth * 2, ' ');
        }
        out += "</";
        out += tag;
        out += ">\n";
    }

    Sections sections_;
};

}  // namespace

std::unique_ptr<Formatter> MakeXmlFormatter(Sections sections) {
    return std::make_unique<XmlFormatter>(sections);
}

}  // namespace hl7dump
