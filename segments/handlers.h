// The eleven segment handlers, one per recognised segment kind. Each derives
// directly from CBaseSegment; CPID, CNK1 and CNTE also count their segments
// within the current message so that later segments get keys of their own.
#pragma once

#include <cstdint>

#include "segments/base_segment.h"

namespace hl7 {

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

class CPID : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
    void Reset() override { repetition_ = 0; }
    int32_t Repetition() const { return repetition_; }

private:
    int32_t repetition_ = 0;
};

class CNK1 : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
    void Reset() override { repetition_ = 0; }
    int32_t Repetition() const { return repetition_; }

private:
    int32_t repetition_ = 0;
};

class CNTE : public CBaseSegment {
public:
    void Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) override;
    void Reset() override { repetition_ = 0; }
    int32_t Repetition() const { return repetition_; }

private:
    int32_t repetition_ = 0;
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
