// CTokenWriter: turns the renderers' calls into the host's token stream, a
// chain of fixed-size chunks in host memory (TokenChunk, host_abi.h). The
// whole document is written before the first chunk is handed out; each
// DeliverChunk copies the next chunk into the host's buffer with a progress
// percentage. The writer knows nothing of HL7.
#pragma once

#include <cstdint>

#include "hl7reader/host_abi.h"
#include "base/host_services.h"

namespace hl7 {

class CTokenWriter {
public:
    explicit CTokenWriter(CHostServices services);
    ~CTokenWriter();  // FreeChunks

    CTokenWriter(const CTokenWriter&) = delete;
    CTokenWriter& operator=(const CTokenWriter&) = delete;

    // Byte size of every chunk's data block; set once before the first record.
    void SetChunkSize(int32_t size);
    // Texts split across chunks keep an even byte count in unicode mode, and
    // whole characters of the current locale otherwise.
    void SetUnicode(bool unicode);

    // Appends a fresh, empty chunk and makes it current; false when a host
    // allocation fails (the chain is then unchanged). A refusal is final for
    // the document: after it the host is not asked again and NewChunk is
    // false at once.
    bool NewChunk();

    void OpenElement(uint32_t n, const char* name);
    void CloseElement(uint32_t n, const char* name);
    void WriteMark(uint8_t value);
    void WriteCharset(uint32_t code);
    // One TOKEN_TEXT record, or several when the record is at least a chunk.
    void WriteText(int32_t n, const char* text);

    // The four records of one field: element open with the label, mark 0,
    // the text, element close. They land exactly where the four separate
    // calls would put them; when all four fit the current chunk they are
    // written in one pass.
    void WriteField(uint32_t labelLength, const char* label, int32_t n, const char* text);

    // Copies the next undelivered chunk to *cursor and advances it; stores the
    // used size through count and the progress through progress. With no chunk
    // left nothing is written.
    void DeliverChunk(uint8_t** cursor, uint32_t* count, int32_t* progress);

    // Gives every chunk back to the host allocator.
    void FreeChunks();

    // True once a record was dropped because a host allocation failed.
    bool LostRecords() const { return lostRecords_; }

    // Read-only views for tests and invariant checks.
    int32_t ChunkSize() const { return chunkSize_; }
    int32_t ChunkCount() const { return chunkCount_; }
    const TokenChunk* FirstChunk() const { return firstChunk_; }
    bool Unicode() const { return unicode_; }

private:
    // Makes room for a record of size bytes: the current chunk when it has
    // room, else a fresh one. Null when the record is dropped.
    uint8_t* Reserve(uint32_t size);
    void WriteElement(uint8_t flag, uint32_t n, const char* name);
    void PutTextRecord(TokenChunk* chunk, const char* text, uint32_t n);
    // Bytes of text (whole characters) that fit into avail bytes.
    uint32_t SplitPortion(const char* text, uint32_t n, uint32_t avail) const;

    CHostServices services_;
    int32_t chunkSize_ = 4096;
    TokenChunk* firstChunk_ = nullptr;
    TokenChunk* currentChunk_ = nullptr;
    TokenChunk* deliverChunk_ = nullptr;
    int32_t chunkCount_ = 0;
    bool unicode_ = false;
    bool lostRecords_ = false;
    bool hostRefused_ = false;  // the host refused a chunk header or data block
};

}  // namespace hl7
