// What hl7dump learns about one document from the module, and the interface
// every output format implements.
//
// A worker thread drives the module through a document (session.cpp) and
// hands each piece to a DocumentFormatter as it arrives: every chunk and its
// records (for the record listing), every segment as soon as it closes (for
// the element tree), then the end of the document with the properties still
// in the module's list. The formatter writes the document's output as it
// goes into a Spool, and at the end the few lines that come before it (the
// head: they name the byte count and the decodings, known only at the end).
// Nothing of the token stream is kept beyond the segment in hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "charset.h"
#include "hl7reader/host_abi.h"
#include "hostkit/token_decoder.h"
#include "segment.h"
#include "spool.h"

namespace hl7dump {

struct DocumentInfo {
    std::string name;     // the path as found; "-" for standard input
    std::string display;  // the path, or "-" for standard input
    int32_t chunkSize = 0;
};

// The end of a document: what the stream and the last entry points said.
struct DocumentEnd {
    uint64_t bytes = 0;                    // bytes the module read from the stream
    int propertiesResult = 0;              // of the export: READER_OK or READER_ERR_INVALID
    const PropertyList* list = nullptr;    // the exported list, checked; null when none
    int32_t charset = 0;                   // what ReaderCharset returned
};

// Which parts of a document are printed.
struct Sections {
    bool elements = true;
    bool properties = true;
    bool charset = true;
};

// One property of an exported list, as the formats show it.
inline bool HasValue(const PropertyEntry& entry) {
    return entry.valueFlag == 1 && entry.value != nullptr;
}

// The per-document side of a format. One per worker thread, used for one
// document after another.
class DocumentFormatter {
public:
    virtual ~DocumentFormatter() = default;
    virtual void Begin(const DocumentInfo& info, Spool& body) = 0;
    // Each chunk as ReaderNextChunk handed it over, then its records: the
    // count bytes at data, followed by kReadPadding readable bytes. Records
    // reads them itself, up to the first that is badly framed; the chunk
    // walk checks them and fails the document on a bad one, and the output
    // of a failed document is dropped.
    virtual void Chunk(size_t /*index*/, uint32_t /*bytes*/, int32_t /*progress*/, Spool& /*body*/) {}
    virtual void Records(const uint8_t* /*data*/, uint32_t /*count*/, size_t /*index*/,
                         Spool& /*body*/) {}
    // A segment that has just closed, with the decoder for its texts.
    virtual void Segment(const SegmentBuilder& /*segment*/, TextDecoder& /*decoder*/,
                         Spool& /*body*/) {}
    // Completes the body and writes the head.
    virtual void End(const DocumentEnd& end, DocumentDecoders& decoders, std::string& head,
                     Spool& body) = 0;
};

// A format: what it asks of each read, the text around and between the
// documents' outputs, and the DocumentFormatter each worker thread makes
// for itself. Each format declares one with its document formatter:
//
//     Formatter format = Formatter::Of<JsonDocument>(sections);
//     format.wantsSegments = sections.elements;
struct Formatter {
    std::string begin;      // before the first document (the XML root)
    std::string end;        // after the last one
    std::string separator;  // between the outputs of two documents
    // Whether documents need their records, their segments (both are always
    // checked).
    bool wantsRecords = false;
    bool wantsSegments = false;
    // Whether the output shows anything that comes from the token stream:
    // elements, records, or the decodings named from its segments. When it
    // does not, the document's chunks are never asked for.
    bool wantsStream = true;
    std::function<std::unique_ptr<DocumentFormatter>()> newDocument;

    std::unique_ptr<DocumentFormatter> NewDocument() const { return newDocument(); }

    // A format whose documents are Document(arguments...).
    template <typename Document, typename... Arguments>
    static Formatter Of(Arguments... arguments) {
        Formatter format;
        format.newDocument = [arguments...] { return std::make_unique<Document>(arguments...); };
        return format;
    }
};

Formatter TextFormat(Sections sections, bool colour);
Formatter JsonFormat(Sections sections);
Formatter XmlFormat(Sections sections);
Formatter RecordsFormat(Sections sections);

}  // namespace hl7dump
