// The input window and its readers.
//
// Each reader works on the valid part of the window, [cursor_, end_). When
// it runs off end_ in the middle of a segment ID, a field or a line, it
// refills the window (only while the last read was a full 4096 bytes) and
// carries on in the new window from where it stopped, with the room left in
// the caller's buffer. The carry-on is a loop, so a line that spans many
// windows costs no stack.
#include "input/stream_buffer.h"

#include <cstring>

#include "input/byte_scan.h"

namespace hl7 {

namespace {

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;
constexpr unsigned char kTab = 9;
constexpr unsigned char kSpace = 32;
// The block bytes that frame a message on an MLLP connection: files captured
// from a feed keep them around each message, as 0x0B MSH|... CR 0x1C CR.
constexpr unsigned char kStartBlock = 0x0B;
constexpr unsigned char kEndBlock = 0x1C;

inline bool IsLineEnd(unsigned char byte) { return byte == kCR || byte == kLF; }

// What lies between segments: blanks, and the MLLP block bytes. No segment
// ID holds any of them, so passing over them loses nothing.
inline bool IsSegmentGap(unsigned char byte) {
    return byte == kCR || byte == kLF || byte == kTab || byte == kSpace || byte == kStartBlock ||
           byte == kEndBlock;
}

// Copies n bytes into the caller's buffer and moves it on; n may be 0 (also
// before the first read, when there is no window to copy from).
inline void CopyOut(char*& dest, const unsigned char* from, uint32_t n) {
    if (n == 0) return;
    std::memcpy(dest, from, n);
    dest += n;
}

}  // namespace

// The window starts cleared, so that reading past a viewed field never meets
// bytes that were never written.
CStreamBuffer::CStreamBuffer(CHostStream stream) : window_{}, stream_(stream) {}

int32_t CStreamBuffer::Fill() {
    // Before the first read cursor_ is null; only that window can hold a
    // byte-order mark.
    firstWindow_ = cursor_ == nullptr;
    const int32_t got = stream_.Read(window_, kWindowSize);
    cursor_ = window_;
    end_ = window_ + got;
    lastRead_ = got;
    return got;
}

bool CStreamBuffer::AtEnd() const { return cursor_ == end_ && lastRead_ < kWindowSize; }

bool CStreamBuffer::Refill() {
    // A read shorter than a full window was the last part of the document,
    // whatever the stream would give later.
    if (lastRead_ != kWindowSize) return false;
    // A document whose length is a multiple of 4096 ends with a read of 0.
    return Fill() != 0;
}

bool CStreamBuffer::ReadCount(char* dest, uint32_t max, uint32_t& count) {
    count = 0;
    for (;;) {
        const uint32_t available = static_cast<uint32_t>(end_ - cursor_);
        unsigned char* limit = cursor_ + (max < available ? max : available);
        unsigned char* stop = FindStopByte(cursor_, limit, kCR, kLF, kLF);
        const uint32_t taken = static_cast<uint32_t>(stop - cursor_);
        CopyOut(dest, cursor_, taken);
        count += taken;
        max -= taken;
        cursor_ = stop;
        // Stopped inside the window: at a line end, or because max bytes were
        // taken; the line goes on only in the second case.
        if (cursor_ != end_) return !IsLineEnd(*cursor_);
        // Ran off the window: the next byte, if any, is in the next one. With
        // max already reached it still decides whether the line goes on.
        if (!Refill()) return false;
    }
}

bool CStreamBuffer::ReadField(char* dest, uint32_t max, char delimiter, uint32_t& count) {
    const unsigned char separator = static_cast<unsigned char>(delimiter);
    count = 0;
    for (;;) {
        // The whole field is passed over; only its first max bytes are kept.
        unsigned char* stop = FindStopByte(cursor_, end_, kCR, kLF, separator);
        const uint32_t scanned = static_cast<uint32_t>(stop - cursor_);
        const uint32_t taken = scanned < max ? scanned : max;
        CopyOut(dest, cursor_, taken);
        count += taken;
        max -= taken;
        cursor_ = stop;
        if (cursor_ != end_) {
            // A line end stays unread for the dispatch loop; the separator is
            // consumed so the next call starts on the next field.
            if (IsLineEnd(*cursor_)) return false;
            ++cursor_;
            return true;
        }
        if (!Refill()) return false;
    }
}

bool CStreamBuffer::ReadFieldView(char* dest, uint32_t max, char delimiter, char*& text,
                                  uint32_t& count) {
    const unsigned char separator = static_cast<unsigned char>(delimiter);
    unsigned char* stop = FindStopByte(cursor_, end_, kCR, kLF, separator);
    if (stop == end_) {
        // Runs off the window (or the input ended): the copying reader carries
        // it over into the next window.
        text = dest;
        const bool more = ReadField(dest, max, delimiter, count);
        std::memset(dest + count, 0, kViewPadding);
        return more;
    }
    const uint32_t scanned = static_cast<uint32_t>(stop - cursor_);
    text = reinterpret_cast<char*>(cursor_);
    count = scanned < max ? scanned : max;
    cursor_ = stop;
    if (IsLineEnd(*stop)) return false;
    ++cursor_;
    return true;
}

void CStreamBuffer::SkipLine() {
    for (;;) {
        cursor_ = FindStopByte(cursor_, end_, kCR, kLF, kLF);
        if (cursor_ != end_ || !Refill()) return;
    }
}

void CStreamBuffer::SkipBlank() {
    for (;;) {
        // Runs of blanks between segments are a byte or two; no wide scan.
        while (cursor_ != end_ && IsSegmentGap(*cursor_)) ++cursor_;
        if (cursor_ != end_ || !Refill()) return;
    }
}

void CStreamBuffer::SkipByteOrderMark() {
    // EF BB BF counts only as the first three bytes of the document. A first
    // window shorter than three bytes is the whole document and holds none;
    // a full first window always holds all three, so the mark never straddles.
    static constexpr unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    if (!firstWindow_ || cursor_ != window_ || end_ - cursor_ < 3) return;
    if (std::memcmp(cursor_, kMark, sizeof kMark) == 0) cursor_ += sizeof kMark;
}

}  // namespace hl7
