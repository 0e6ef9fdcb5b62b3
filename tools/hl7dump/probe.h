// Whether a document holds HL7 at all, seen from the bytes the module reads.
//
// A document is taken for HL7 when some line begins with a segment ID: an
// upper-case letter and two upper-case letters or digits, followed by the
// field separator ('|'; for MSH, FHS and BHS whatever byte comes fourth,
// which is where those segments declare it), CR, LF or the end of the
// input. As the module does, a byte order mark at the very start, and blanks
// (space, TAB, CR, LF) and the MLLP block bytes (0x0B, 0x1C) before an ID, are
// passed over. Random bytes, binaries, UTF-16 text and prose have no such
// line; their output (no elements) is still shown, and they are reported as
// holding no HL7 segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hl7reader/host_abi.h"

namespace hl7dump {

class SegmentProbe {
public:
    // The next bytes of the document.
    void Feed(const unsigned char* data, size_t count);
    // The document has ended: an ID as its last bytes counts.
    void Finish();
    bool Found() const { return found_; }

private:
    enum class State : uint8_t { LineStart, Id, Separator, RestOfLine };
    bool found_ = false;
    bool started_ = false;
    State state_ = State::LineStart;
    uint8_t idLength_ = 0;
    unsigned char id_[3] = {0, 0, 0};
};

// A HostStream that serves the module from another one and shows every byte
// read to a SegmentProbe on the way. Nothing is copied; once a segment ID is
// found the probe looks at nothing more.
class ProbedStream {
public:
    explicit ProbedStream(HostStream* inner);
    ProbedStream(const ProbedStream&) = delete;
    ProbedStream& operator=(const ProbedStream&) = delete;

    HostStream* Stream() { return &stream_; }
    SegmentProbe& Probe() { return probe_; }

private:
    static int32_t HL7READER_CALL ReadThunk(void* stream, void* buffer, int32_t count);

    HostStream stream_;  // first member: the module gets this address
    HostStream* inner_;
    SegmentProbe probe_;
};

}  // namespace hl7dump
