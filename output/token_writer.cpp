// Token stream format
// ===================
//
// The token stream is a sequence of chunks. Every chunk's data block has the
// same size (the chunk size the host passes with its first request); records
// are packed one after the other from the start of the block, and the unused
// tail of a block is never filled or handed out. No record crosses from one
// chunk into the next.
//
// Every record starts with a one-byte kind and an unsigned 32-bit length that
// counts the whole record, the kind byte and the length field included. All
// integers are little-endian; there is no padding and no alignment:
//
//   TOKEN_TEXT     kind: uint8 = 0
//                  length: uint32 = n + 9
//                  n: uint32                   text byte count
//                  text: uint8[n]              no terminating NUL
//
//   TOKEN_MARK     kind: uint8 = 3
//                  length: uint32 = 6
//                  value: uint8
//
//   TOKEN_CHARSET  kind: uint8 = 27 (0x1B)
//                  length: uint32 = 9
//                  code: uint32                character-set code
//
//   TOKEN_ELEMENT  kind: uint8 = 31 (0x1F)
//                  length: uint32 = n + 10
//                  flag: uint8                 1 opens the element, 0 closes it
//                  n: uint32                   name byte count
//                  name: uint8[n]              ASCII, no terminating NUL
//
// A record goes into the current chunk when it fits there (an exact fit
// leaves the chunk full), otherwise into a fresh chunk. Only a text whose
// record is at least a whole chunk long is split: its first part fills the
// room of the current chunk, each later part fills a fresh chunk, and every
// part is a complete TOKEN_TEXT record of its own. Parts end on character
// boundaries of the current locale, or, in unicode mode (a document whose
// MSH-18 names CHARSET_UNICODE), on an even byte count.
//
// A record that cannot fit even into an empty chunk (a chunk size too small
// for it) is dropped without making a chunk for it. A record whose chunk
// could not be allocated by the host is dropped as well, and LostRecords()
// reports it. Once the host has refused a chunk it is asked for no other:
// every later record that needs a fresh chunk is dropped too, so the stream
// ends within the last chunk the host gave.

#include "output/token_writer.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/byte_block.h"

namespace hl7 {

namespace {

inline uint8_t* PutByte(uint8_t* p, uint8_t value) {
    *p = value;
    return p + 1;
}

inline uint8_t* PutFixed32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
    return p + 4;
}

// Labels and most field texts are a few dozen bytes: copied by fixed-size
// moves instead of a call (base/byte_block.h).
inline uint8_t* PutBytes(uint8_t* p, const char* bytes, uint32_t n) {
    CopyBytes(p, bytes, n);
    return p + n;
}

// An element record at p; returns the byte after it. Its length field is
// the distance from the kind byte to the end of the record, n + 10.
inline uint8_t* PutElement(uint8_t* p, uint8_t flag, uint32_t n, const char* name) {
    uint8_t* start = p;
    p = PutByte(p, TOKEN_ELEMENT);
    uint8_t* lengthField = p;
    p += 4;
    p = PutByte(p, flag);
    p = PutFixed32(p, n);
    p = PutBytes(p, name, n);
    PutFixed32(lengthField, static_cast<uint32_t>(p - start));
    return p;
}

inline uint8_t* PutMark(uint8_t* p, uint8_t value) {
    p = PutByte(p, TOKEN_MARK);
    p = PutFixed32(p, HL7_MARK_RECORD_SIZE);
    return PutByte(p, value);
}

inline uint8_t* PutText(uint8_t* p, const char* text, uint32_t n) {
    p = PutByte(p, TOKEN_TEXT);
    p = PutFixed32(p, n + HL7_TEXT_RECORD_OVERHEAD);
    p = PutFixed32(p, n);
    return PutBytes(p, text, n);
}

inline int64_t Room(const TokenChunk* chunk) {
    return chunk->end - chunk->writePos;
}

}  // namespace

CTokenWriter::CTokenWriter(CHostServices services) : services_(services) {}

CTokenWriter::~CTokenWriter() { FreeChunks(); }

void CTokenWriter::SetChunkSize(int32_t size) { chunkSize_ = size; }

void CTokenWriter::SetUnicode(bool unicode) { unicode_ = unicode; }

bool CTokenWriter::NewChunk() {
    // A chunk size that is not positive comes only from the host; nothing can
    // be written into such a chunk, so none is asked for.
    if (chunkSize_ <= 0) return false;
    // A host that refused a chunk is not asked again for this document: a
    // host short of memory stays short, and asking once per record would
    // make a large document take minutes to fail (each refused request may
    // cost the host a failing mmap). The records that would need a fresh
    // chunk are dropped from here on, and LostRecords() tells.
    if (hostRefused_) return false;

    auto* chunk = static_cast<TokenChunk*>(services_.Allocate(sizeof(TokenChunk)));
    if (chunk == nullptr) {
        hostRefused_ = true;
        return false;
    }
    chunk->index = 0;
    chunk->data = nullptr;
    chunk->writePos = nullptr;
    chunk->end = nullptr;
    chunk->next = nullptr;

    auto* data = static_cast<uint8_t*>(services_.Allocate(static_cast<uint32_t>(chunkSize_)));
    if (data == nullptr) {
        services_.Free(chunk);
        hostRefused_ = true;
        return false;
    }
    chunk->index = chunkCount_++;
    chunk->data = data;
    chunk->writePos = data;
    chunk->end = data + chunkSize_;

    if (firstChunk_ == nullptr) {
        firstChunk_ = chunk;
        deliverChunk_ = chunk;
    }
    if (currentChunk_ != nullptr) currentChunk_->next = chunk;
    currentChunk_ = chunk;
    return true;
}

uint8_t* CTokenWriter::Reserve(uint32_t size) {
    if (currentChunk_ != nullptr && Room(currentChunk_) >= size) return currentChunk_->writePos;
    // Too large for an empty chunk: dropped, and no chunk is made for it.
    if (chunkSize_ <= 0 || size > static_cast<uint32_t>(chunkSize_)) return nullptr;
    if (!NewChunk()) {
        lostRecords_ = true;
        return nullptr;
    }
    return currentChunk_->writePos;
}

void CTokenWriter::WriteElement(uint8_t flag, uint32_t n, const char* name) {
    if (n != 0 && name == nullptr) return;
    // n + 10 would wrap; such a name fits no chunk anyway.
    if (n > UINT32_MAX - HL7_ELEMENT_RECORD_OVERHEAD) return;
    uint8_t* start = Reserve(n + HL7_ELEMENT_RECORD_OVERHEAD);
    if (start == nullptr) return;
    currentChunk_->writePos = PutElement(start, flag, n, name);
}

void CTokenWriter::OpenElement(uint32_t n, const char* name) {
    WriteElement(HL7_ELEMENT_OPEN, n, name);
}

void CTokenWriter::CloseElement(uint32_t n, const char* name) {
    WriteElement(HL7_ELEMENT_CLOSE, n, name);
}

void CTokenWriter::WriteMark(uint8_t value) {
    uint8_t* p = Reserve(HL7_MARK_RECORD_SIZE);
    if (p == nullptr) return;
    currentChunk_->writePos = PutMark(p, value);
}

void CTokenWriter::WriteCharset(uint32_t code) {
    uint8_t* p = Reserve(HL7_CHARSET_RECORD_SIZE);
    if (p == nullptr) return;
    p = PutByte(p, TOKEN_CHARSET);
    p = PutFixed32(p, HL7_CHARSET_RECORD_SIZE);
    p = PutFixed32(p, code);
    currentChunk_->writePos = p;
}

void CTokenWriter::PutTextRecord(TokenChunk* chunk, const char* text, uint32_t n) {
    // Callers have checked the room; this keeps a record from ever passing
    // the end of its chunk.
    const int64_t size = static_cast<int64_t>(n) + HL7_TEXT_RECORD_OVERHEAD;
    if (chunk == nullptr || Room(chunk) < size) return;
    chunk->writePos = PutText(chunk->writePos, text, n);
}

uint32_t CTokenWriter::SplitPortion(const char* text, uint32_t n, uint32_t avail) const {
    if (unicode_) {
        // Unicode mode: every part but the last holds an even byte count.
        uint32_t even = avail & ~1u;
        return n < even ? n : even;
    }
    const size_t maxLength = MB_CUR_MAX;
    // A single-byte locale ("C" among them): every byte is a character.
    if (maxLength == 1) return n < avail ? n : avail;

    // Whole characters of the current locale. mbrlen with a fresh state per
    // character: the encodings met here are stateless, and unlike mblen it
    // keeps no hidden state shared between threads. A NUL, an invalid byte
    // or a cut-off character counts as one byte, so the walk always moves on.
    uint32_t total = 0;
    while (total < n) {
        size_t left = n - total;
        std::mbstate_t state{};
        size_t length = std::mbrlen(text + total, left < maxLength ? left : maxLength, &state);
        if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) {
            length = 1;
        }
        if (length > avail - total) break;
        total += static_cast<uint32_t>(length);
    }
    return total;
}

void CTokenWriter::WriteText(int32_t n, const char* text) {
    if (n < 0) {
        // A negative count writes nothing; the first chunk is still opened,
        // which is the first step of every text.
        if (currentChunk_ == nullptr) NewChunk();
        return;
    }
    if (n != 0 && text == nullptr) return;

    const int64_t need = static_cast<int64_t>(n) + HL7_TEXT_RECORD_OVERHEAD;
    if (currentChunk_ != nullptr && need <= Room(currentChunk_)) {
        PutTextRecord(currentChunk_, text, static_cast<uint32_t>(n));
        return;
    }
    // Whole into a fresh chunk when the record fits into any chunk. With no
    // chunk yet, a record of exactly the chunk size fits the first one.
    if (need < chunkSize_ || (currentChunk_ == nullptr && need == chunkSize_)) {
        if (!NewChunk()) {
            lostRecords_ = true;
            return;
        }
        PutTextRecord(currentChunk_, text, static_cast<uint32_t>(n));
        return;
    }
    // An empty text reaches here only when its 9-byte record is a whole chunk
    // and the current chunk is not empty; splitting it gives no part.
    if (n == 0) return;

    // The record is at least a whole chunk: split it. The first part fills
    // the room of the current chunk, when that room holds more than the
    // record header.
    uint32_t left = static_cast<uint32_t>(n);
    if (currentChunk_ != nullptr && Room(currentChunk_) > HL7_TEXT_RECORD_OVERHEAD) {
        uint32_t avail = static_cast<uint32_t>(Room(currentChunk_) - HL7_TEXT_RECORD_OVERHEAD);
        uint32_t portion = SplitPortion(text, left, avail);
        if (portion > 0) {
            PutTextRecord(currentChunk_, text, portion);
            text += portion;
            left -= portion;
        }
    }
    // Each later part fills a fresh chunk. Whether a fresh chunk would hold
    // the next character is decided before it is made, so a chunk size too
    // small for that drops the rest of the text without leaving empty chunks.
    const int64_t freshAvail = static_cast<int64_t>(chunkSize_) - HL7_TEXT_RECORD_OVERHEAD;
    while (left > 0) {
        uint32_t portion =
            freshAvail > 0 ? SplitPortion(text, left, static_cast<uint32_t>(freshAvail)) : 0;
        if (portion == 0) return;
        if (!NewChunk()) {
            lostRecords_ = true;
            return;
        }
        PutTextRecord(currentChunk_, text, portion);
        text += portion;
        left -= portion;
    }
}

void CTokenWriter::WriteField(uint32_t labelLength, const char* label, int32_t n, const char* text) {
    const int64_t element = int64_t{labelLength} + HL7_ELEMENT_RECORD_OVERHEAD;
    const int64_t total = 2 * element + HL7_MARK_RECORD_SIZE + HL7_TEXT_RECORD_OVERHEAD + n;
    const bool plain = n >= 0 && (n == 0 || text != nullptr) && (labelLength == 0 || label != nullptr);
    if (plain && currentChunk_ != nullptr && Room(currentChunk_) >= total) {
        // Each record fits where the previous one ended, so one pass places
        // them as the single-record writes would.
        uint8_t* p = PutElement(currentChunk_->writePos, HL7_ELEMENT_OPEN, labelLength, label);
        p = PutMark(p, 0);
        p = PutText(p, text, static_cast<uint32_t>(n));
        currentChunk_->writePos = PutElement(p, HL7_ELEMENT_CLOSE, labelLength, label);
        return;
    }
    OpenElement(labelLength, label);
    WriteMark(0);
    WriteText(n, text);
    CloseElement(labelLength, label);
}

void CTokenWriter::DeliverChunk(uint8_t** cursor, uint32_t* count, int32_t* progress) {
    TokenChunk* chunk = deliverChunk_;
    if (chunk == nullptr) return;
    if (cursor == nullptr || *cursor == nullptr || count == nullptr || progress == nullptr) return;

    const size_t used = static_cast<size_t>(chunk->writePos - chunk->data);
    if (used != 0) std::memcpy(*cursor, chunk->data, used);
    *cursor += used;
    *count = static_cast<uint32_t>(used);

    // 64-bit, so that (index + 1) * 100 cannot overflow for any chunk count.
    const int64_t divisor = chunkCount_ >= 1 ? chunkCount_ : 1;
    const int64_t q = (static_cast<int64_t>(chunk->index) + 1) * 100 / divisor;
    *progress = q > 1 ? static_cast<int32_t>(q) : 1;

    deliverChunk_ = chunk->next;
    if (deliverChunk_ == nullptr) *progress = 100;
}

void CTokenWriter::FreeChunks() {
    // The last chunk goes back first. glibc's heap gives its top back to the
    // system when a freed block joins the top while much free memory lies
    // next to it; in the order of the chain the last data block would be
    // the one to join the whole freed stream to the top, and every next
    // document would fault its stream in again. Freed from the last chunk
    // on, the blocks below the top stay behind the chunk headers freed
    // first, which the heap keeps cached as small blocks, so the freed
    // stream stays a free region that the next document reuses. Reversing
    // the chain in place costs one pass over the headers.
    TokenChunk* last = nullptr;
    while (firstChunk_ != nullptr) {
        TokenChunk* chunk = firstChunk_;
        firstChunk_ = chunk->next;
        chunk->next = last;
        last = chunk;
    }
    while (last != nullptr) {
        TokenChunk* chunk = last;
        last = chunk->next;
        services_.Free(chunk->data);
        services_.Free(chunk);
    }
    chunkCount_ = 0;
    currentChunk_ = nullptr;
    deliverChunk_ = nullptr;
}

}  // namespace hl7
