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

namespace hl7dump {

class SegmentProbe {
public:
    // The next bytes of the document.
    void Feed(const unsigned char* data, size_t count);
    // Feed() for hostkit::SourceStream::WatchServed: probe is the
    // SegmentProbe, shown the bytes the module is served.
    static void Watch(void* probe, const unsigned char* data, size_t count) {
        static_cast<SegmentProbe*>(probe)->Feed(data, count);
    }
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

}  // namespace hl7dump
