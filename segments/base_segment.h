// CBaseSegment: the interface of the segment handlers. The parser keeps one
// handler per segment kind in its registry and calls Render for every line
// whose three-character ID it finds there; the MSH handler calls Reset on
// every handler at the end of each header (ResetHandlers).
//
// Every member is defined here, so the class has no key function: code
// built with run-time type information (tests deriving their own handlers)
// emits what it needs of it, while the module is built without.
#pragma once

namespace hl7 {

class CHL7Parser;
class CStreamBuffer;
class CTokenWriter;

class CBaseSegment {
public:
    virtual ~CBaseSegment() = default;

    // Called with the input on the byte after the segment ID. Reads the rest
    // of the segment, leaving the line end unread. Reports nothing.
    virtual void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
        (void)parser, (void)input, (void)writer;
    }

    // Start of a new message: counters return to 0.
    virtual void Reset() {}
};

}  // namespace hl7
