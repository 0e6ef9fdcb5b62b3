// CStreamBuffer: the module's only view of the input. A 4096-byte window over
// the host stream, a cursor into it, and the byte count of the last read.
// Every reader moves forward only and refills the window transparently when
// it runs off its end, so a field or a segment ID that straddles two windows
// reads exactly as if it lay in one.
//
// Segments end at CR in HL7; LF is treated the same, so CR, LF and CR LF
// files read alike. No reader consumes a CR or LF, and none looks at a byte
// at or beyond the end of the valid window.
#pragma once

#include <cstdint>

#include "base/host_services.h"

namespace hl7 {

class CStreamBuffer {
public:
    static constexpr int32_t kWindowSize = HL7_READ_SIZE;
    // Readable bytes that follow every field text ReadFieldView returns.
    static constexpr uint32_t kViewPadding = 16;

    // Stores the stream; nothing is read until Fill.
    explicit CStreamBuffer(CHostStream stream);

    CStreamBuffer(const CStreamBuffer&) = delete;
    CStreamBuffer& operator=(const CStreamBuffer&) = delete;

    // One read of 4096 bytes into the window; the cursor returns to its start.
    int32_t Fill();

    // True once the window is exhausted and the last read was short.
    bool AtEnd() const;

    // Copies up to max bytes of the current line into dest, stopping before
    // CR or LF. True when max bytes were taken and the line goes on.
    bool ReadCount(char* dest, uint32_t max, uint32_t& count);

    // Reads the next field: the bytes up to delimiter, CR or LF. Copies at
    // most max of them, passes over the rest and consumes the delimiter.
    // True when the field ended at the delimiter (another field follows).
    bool ReadField(char* dest, uint32_t max, char delimiter, uint32_t& count);

    // ReadField without the copy when it can be spared: a field that lies
    // whole in the window is left there and text points at its first byte in
    // the window (its bytes may then be rewritten in place, up to count: they
    // are consumed). A field that runs into the next window is copied into
    // dest as ReadField does, and text points at dest. Either way count is
    // at most max, and the view lasts until the next read. REQUIRES: dest
    // holds max + kViewPadding bytes; kViewPadding bytes after the text may
    // be read (never relied on) by CleanFieldTextPadded.
    bool ReadFieldView(char* dest, uint32_t max, char delimiter, char*& text, uint32_t& count);

    // Moves to the next CR or LF, which is left unread.
    void SkipLine();

    // Moves past every CR, LF, TAB and space, and past the MLLP block bytes
    // 0x0B and 0x1C, which files captured from a feed keep around each
    // message. Called only before a segment ID: inside a line those bytes
    // are data.
    void SkipBlank();

    // Passes over a UTF-8 byte-order mark at the very start of the stream.
    void SkipByteOrderMark();

private:
    // The refill rule: called with the window exhausted; reads on only while
    // the last read was a full window. False when the input has ended.
    bool Refill();

    unsigned char* cursor_ = nullptr;
    unsigned char* end_ = nullptr;
    // The window, and kViewPadding bytes after it that no read fills: a
    // field viewed in the window may be scanned 16 bytes at a time past its
    // end without leaving the array.
    unsigned char window_[kWindowSize + kViewPadding];
    int32_t lastRead_ = 0;
    CHostStream stream_;
    // True while the window holds the start of the document (after the
    // first Fill); a byte-order mark is looked for only there.
    bool firstWindow_ = false;
};

}  // namespace hl7
