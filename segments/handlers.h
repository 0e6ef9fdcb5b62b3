// The eleven segment handlers, one per recognised segment kind. Each derives
// from CBaseSegment; CPID, CNK1 and CNTE through CRepeatingSegment, which
// counts their segments within the current message so that later segments
// get keys of their own.
#pragma once

#include <cstdint>

#include "segments/base_segment.h"
#include "segments/field_loop.h"

namespace hl7 {

// A segment kind numbered within its message: the first segment of the kind
// keys its properties "<ID>--", the next "<ID>(1)--", and so on; the header
// of the next message starts the count again (Reset). Kind is the handler
// itself, so each kind has its own instance of the base and its own Reset.
template <class Kind>
class CRepeatingSegment : public CBaseSegment {
public:
    void Reset() override { repetition_ = 0; }

protected:
    // Renders the segment under its number within the message and counts it.
    void RenderRepeated(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer,
                        const SegmentLayout& layout) {
        RenderFields(parser, input, writer, layout, repetition_);
        repetition_ = Advance(repetition_);
    }

private:
    int32_t repetition_ = 0;
};

// FHS: switches message numbering on (and advances it); writes nothing.
class CFHS : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

// MSH: numbers the message, takes the separator and encoding characters,
// records four header properties and may switch the character set.
class CMSH : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CPID : public CRepeatingSegment<CPID> {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CNK1 : public CRepeatingSegment<CNK1> {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CNTE : public CRepeatingSegment<CNTE> {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CDG1 : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CIN1 : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class COBX : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CFT1 : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CORC : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

class CGT1 : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
};

}  // namespace hl7
