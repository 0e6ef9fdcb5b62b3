// SegmentProbe: a small state machine over the document's bytes, fed in
// whatever pieces the module reads them.
#include "probe.h"

#include <cstring>

namespace hl7dump {

namespace {

bool Upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool UpperOrDigit(unsigned char c) { return Upper(c) || (c >= '0' && c <= '9'); }
bool EndOfLine(unsigned char c) { return c == '\r' || c == '\n'; }
// Bytes skipped while a line has not begun, so blank lines, indentation or a 0x0B may come before
// an identifier.
bool PassedOver(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x0B || c == 0x1C;
}

// MSH, FHS and BHS name their field separator as their fourth byte.
bool DeclaresSeparator(const unsigned char* id) {
    return (id[1] == 'H' && id[2] == 'S' && (id[0] == 'F' || id[0] == 'B')) ||
           (id[0] == 'M' && id[1] == 'S' && id[2] == 'H');
}

}  // namespace

// The state and the identifier's bytes outlast a call, so "MS" at the end of one piece and "H|" at
// the start of the next still match. An empty piece leaves started_ alone, and the mark is looked
// for in the first piece with bytes.
void SegmentProbe::Feed(const unsigned char* data, size_t count) {
    if (found_ || count == 0) return;
    size_t i = 0;
    if (!started_) {
        started_ = true;
        // The module reads 4096 bytes at a time, so a byte order mark never
        // straddles two pieces.
        static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
        if (count >= 3 && std::memcmp(data, kMark, 3) == 0) i = 3;
    }
    for (; i < count; ++i) {
        const unsigned char c = data[i];
        switch (state_) {
            case State::LineStart:
                if (PassedOver(c)) break;
                if (Upper(c)) {
                    id_[0] = c;
                    idLength_ = 1;
                    state_ = State::Id;
                } else {
                    state_ = State::RestOfLine;
                }
                break;
            case State::Id:
                if (UpperOrDigit(c)) {
                    id_[idLength_++] = c;
                    if (idLength_ == 3) state_ = State::Separator;
                } else {
                    // A line end goes straight to LineStart: RestOfLine would search from the byte
                    // after it and lose the next line, as with "AB", LF, "MSH|".
                    state_ = EndOfLine(c) ? State::LineStart : State::RestOfLine;
                }
                break;
            case State::Separator:
                // "MSH^" is accepted, but "PID^" is not: other identifiers need '|' or a line end.
                if (DeclaresSeparator(id_) || c == '|' || EndOfLine(c)) {
                    found_ = true;
                    return;
                }
                state_ = State::RestOfLine;
                break;
            case State::RestOfLine: {
                // The next line begins after the next CR or LF.
                const unsigned char* cr = static_cast<const unsigned char*>(
                    std::memchr(data + i, '\r', count - i));
                // LF is sought only before the CR, so the earlier of the two ends the line.
                const size_t limit = cr != nullptr ? static_cast<size_t>(cr - data) : count;
                const unsigned char* lf = static_cast<const unsigned char*>(
                    std::memchr(data + i, '\n', limit - i));
                const size_t stop = lf != nullptr ? static_cast<size_t>(lf - data) : limit;
                // With no line end in this piece, the state stays RestOfLine for the next one.
                if (stop == count) return;
                i = stop;
                state_ = State::LineStart;
                break;
            }
        }
    }
}

// Called after the last piece: input that stops right after three identifier bytes counts, as a
// line end there would.
void SegmentProbe::Finish() {
    if (state_ == State::Separator) found_ = true;
}

}  // namespace hl7dump
