// The field loop shared by every renderer: reads a segment field by field
// into a 250-byte buffer, cleans each non-empty labelled field, writes it as
// an element (open with its label, mark 0, text, close) and records the
// property fields under "<msg prefix><ID><(rep)>--<label>".
#pragma once

#include <cstddef>
#include <cstdint>

namespace hl7 {

class CHL7Parser;
class CStreamBuffer;
class CTokenWriter;

// A field label with its length known at compile time: a table of labels
// is written as a list of string literals.
struct Label {
    template <size_t N>
    constexpr Label(const char (&literal)[N]) : text(literal), length(static_cast<uint32_t>(N - 1)) {}

    const char* text;
    uint32_t length;
};

// Bit n set: field n is recorded as a document property.
constexpr uint64_t Fields(int first, int last) {
    uint64_t mask = 0;
    for (int n = first; n <= last; ++n) mask |= uint64_t{1} << n;
    return mask;
}

struct SegmentLayout {
    const char* id;           // three-byte segment ID, also the element name
    const Label* labels;      // entry n labels field n; entry 0 is unused
    int lastField;            // highest labelled field number
    uint64_t propertyFields;  // see Fields()
};

// Lets the MSH renderer take over single fields (MSH-2) and react to others
// (MSH-18) without a loop of its own.
class FieldHook {
public:
    // Called for each non-empty field in range before it is cleaned; false
    // means the field is consumed here and not rendered.
    virtual bool Take(int field, const char* raw, uint32_t length) = 0;
    // Called after a field was rendered, with its cleaned text.
    virtual void Rendered(int field, const char* text, uint32_t length) = 0;

protected:
    ~FieldHook() = default;
};

constexpr int32_t kNoRepetition = -1;
constexpr uint32_t kFieldCapacity = 250;

// Renders the rest of the current segment with the parser's field separator.
// firstField is the number of the piece the input stands on (0 normally: the
// text between the ID and the first separator). repetition > 0 adds "(n)" to
// property keys.
void RenderFields(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer,
                  const SegmentLayout& layout, int32_t repetition, int firstField = 0,
                  FieldHook* hook = nullptr);

// Adds one to a counter, stopping at the largest 32-bit value.
inline int32_t Advance(int32_t value) { return value == INT32_MAX ? value : value + 1; }

}  // namespace hl7
