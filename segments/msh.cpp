// MSH: the message header. Numbers the message, takes the field separator
// (MSH-1) and the encoding characters (MSH-2) that every later segment is read
// and cleaned with, records MSH-9 to MSH-12, switches the character set when
// MSH-18 names another one, and starts the per-message counters afresh.
//
// MSH is awkward to read because MSH-1 is the separator itself: the input
// stands on it right after the ID, so it is taken with ReadCount and the
// field loop starts at MSH-2.
#include <cstring>

#include "input/stream_buffer.h"
#include "output/token_writer.h"
#include "parser/clean_field.h"
#include "parser/hl7_parser.h"
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field MSH-n.
constexpr Label kMSHLabels[] = {
    "",  // field 0 is never read: the input starts on MSH-1
    "",  // MSH-1 is the field separator itself and is never rendered
    "Encoding Characters",
    "Sending Application",
    "Sending Facility",
    "Receiving Application",
    "Receiving Facility",
    "Date/Time Of Message",
    "Security",
    "Message Type",
    "Message Control ID",  // 10
    "Processing ID",
    "Version ID",
    "Sequence Number",
    "Continuation Pointer",
    "Accept Acknowledgment",
    "Application Acknowledgment Type",
    "Country Code",
    "Character Set",
    "Principal Language Of Message",
    "Alternate Character Set Handling Scheme",  // 20
    "Message Profile Identifier",  // 21
};
static_assert(sizeof kMSHLabels / sizeof kMSHLabels[0] == 21 + 1, "MSH labels fields 2 to 21");

constexpr int kEncodingField = 2;
constexpr int kCharsetField = 18;
constexpr SegmentLayout kMSHLayout = {"MSH", kMSHLabels, 21, Fields(9, 12)};

class HeaderFields final : public FieldHook {
public:
    HeaderFields(CHL7Parser& parser, CTokenWriter& writer) : parser_(parser), writer_(writer) {}

    // An MSH-2 of exactly four bytes declares the encoding characters and is
    // not rendered; any other MSH-2 is rendered with the characters in force.
    bool Take(int field, const char* raw, uint32_t length) override {
        if (field != kEncodingField || length != 4) return true;
        parser_.SetEncodingCharacters(raw[0], raw[1], raw[2], raw[3]);
        return false;
    }

    void Rendered(int field, const char* text, uint32_t length) override {
        if (field != kCharsetField) return;
        // The name is the cleaned text up to its first NUL.
        char name[kFieldCapacity + 1];
        std::memcpy(name, text, length);
        name[length] = '\0';
        const int32_t code = CharsetFromName(name);
        if (!parser_.CharsetDiffers(code)) return;
        writer_.WriteCharset(static_cast<uint32_t>(code));
        parser_.SetCharset(code);
        writer_.SetUnicode(code == CHARSET_UNICODE);
    }

private:
    CHL7Parser& parser_;
    CTokenWriter& writer_;
};

}  // namespace

void CMSH::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // Numbering advances before anything is read, so it moves even when the
    // header is abandoned below.
    if (parser.MessageIndex() != -1) parser.SetMessageIndex(Advance(parser.MessageIndex()));

    char separator = 0;
    uint32_t count = 0;
    input.ReadCount(&separator, 1, count);
    if (count != 1) return;  // only the line end follows "MSH"
    parser.SetFieldSeparator(separator);

    HeaderFields hook(parser, writer);
    RenderFields(parser, input, writer, kMSHLayout, kNoRepetition, kEncodingField, &hook);
    parser.ResetHandlers();
}

}  // namespace hl7
