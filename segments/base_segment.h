// CBaseSegment: the interface of the segment handlers. The parser keeps one
// handler per segment kind in its registry and calls Render for every line
// whose three-character ID it finds there; the MSH handler calls Reset on
// every handler at the end of each header (ResetHandlers).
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
    virtual void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer);

    // Start of a new message: counters return to 0.
    virtual void Reset();
};

}  // namespace hl7
