// CHL7Parser: the per-document object behind a reader context. It owns the
// input window, the token writer, the segment registry and the property map,
// and holds the HL7 state one segment leaves for the next: the field
// separator, the encoding characters, the message index and the character
// set. Parse is the one-pass dispatch loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/heap.h"
#include "base/host_services.h"
#include "input/stream_buffer.h"
#include "output/token_writer.h"
#include "parser/segment_registry.h"
#include "properties/property_export.h"
#include "properties/property_map.h"

namespace hl7 {

struct EncodingCharacters {
    char component = '^';
    char repetition = '~';
    char escape = '\\';
    char subcomponent = '&';
};

class CHL7Parser {
public:
    CHL7Parser(CHostServices services, CHostStream stream);
    ~CHL7Parser();

    CHL7Parser(const CHL7Parser&) = delete;
    CHL7Parser& operator=(const CHL7Parser&) = delete;

    // Builds input and output, reads the first window, registers the eleven
    // handlers. READER_ERR_NODATA when the first read returns no bytes,
    // READER_ERR_NOMEM when a heap object cannot be had. Every heap object is
    // made before the stream is read, so running out of memory here leaves
    // the stream untouched.
    int32_t Open();

    // The dispatch loop over the whole input, once; marks the parser parsed.
    // Running out of memory does not stop it: a record or a property that
    // cannot be stored is dropped, the rest is rendered, and OutOfMemory()
    // tells.
    void Parse(int32_t chunkSize);
    bool IsParsed() const { return parsed_; }

    // Hands out the next chunk (writer's DeliverChunk) when there is a writer.
    void NextChunk(uint8_t** cursor, uint32_t* count, int32_t* progress);

    // True when the parse dropped a token record (a chunk the host could not
    // allocate) or a property (the ordinary heap ran out).
    bool OutOfMemory() const;
    // A cut-off document is reported once to the chunk requests and once to
    // the exports: the first call of each after such a parse gives true,
    // later calls false.
    bool TakeChunkFailure();
    bool TakeExportFailure();

    void SetEncodingCharacters(char component, char repetition, char escape, char subcomponent);
    const EncodingCharacters& GetEncodingCharacters() const { return encoding_; }

    char FieldSeparator() const { return fieldSeparator_; }
    void SetFieldSeparator(char separator) { fieldSeparator_ = separator; }

    int32_t MessageIndex() const { return messageIndex_; }
    void SetMessageIndex(int32_t index) { messageIndex_ = index; }

    int32_t Charset() const { return charset_; }
    void SetCharset(int32_t code) { charset_ = code; }
    bool CharsetDiffers(int32_t code) const { return charset_ != code; }

    // Calls Reset on every registered handler, in registry order.
    void ResetHandlers();

    // Stores a property; once the store has run out of memory, later ones are
    // dropped too, so what is exported is the document's first properties.
    void SetProperty(std::string_view key, std::string_view value);
    // A segment about to store properties under these keys asks for their
    // index slots early; false when that would buy nothing (a small index).
    bool PrefetchesProperties() const { return properties_.IndexOutgrowsCache(); }
    void PrefetchProperty(std::string_view key) const { properties_.PrefetchSlot(key); }
    int32_t ExportProperties(void* record);
    void FreeProperties(void* record);

    CTokenWriter* Writer() const { return writer_.get(); }

private:
    CHostServices services_;
    CHostStream stream_;
    PropertyMap properties_;
    SegmentRegistry registry_;
    HeapPtr<CStreamBuffer> input_;
    HeapPtr<CTokenWriter> writer_;
    CPropertyExporter exporter_;
    char fieldSeparator_ = '|';
    int32_t messageIndex_ = -1;
    EncodingCharacters encoding_;
    bool parsed_ = false;
    bool propertiesLost_ = false;
    bool chunkFailureReported_ = false;
    bool exportFailureReported_ = false;
    int32_t charset_ = CHARSET_ASCII;
};

}  // namespace hl7
