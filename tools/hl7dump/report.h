// What hl7dump learns about one document from the module, and the interface
// every output format implements.
//
// A worker thread drives the module through a document (session.cpp), fills a
// DocumentReport and hands it to the formatter, which turns it into the
// document's whole output as one string. The formatter is shared by all
// workers, so Format must not change it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/token_decoder.h"

namespace hl7dump {

// One chunk as ReaderNextChunk handed it over.
struct ChunkInfo {
    uint32_t bytes = 0;    // the count the module stored
    int32_t progress = 0;  // the percentage the module stored
};

// One exported property, copied out of the host's PropertyList before the
// list is given back. Raw bytes, in the document's character set.
struct Property {
    std::string key;
    std::string value;
    bool hasValue = true;  // false when the entry's valueFlag was not 1
};

struct DocumentReport {
    std::string name;      // the path as found; "-" for standard input
    std::string display;   // the path, or "(standard input)"
    uint64_t bytes = 0;    // bytes the module read from the stream
    int32_t chunkSize = 0;
    std::vector<ChunkInfo> chunks;
    std::vector<hl7host::TokenRecord> records;  // every chunk's records, in order
    hl7host::Document document;                 // the same records as a tree
    int propertiesResult = 0;                   // of the export: READER_OK or READER_ERR_INVALID
    std::vector<Property> properties;           // in export order
    int32_t charset = 0;                        // what ReaderCharset returned
};

// Which parts of a document are printed.
struct Sections {
    bool elements = true;
    bool properties = true;
    bool charset = true;
};

class Formatter {
public:
    virtual ~Formatter() = default;
    // Output before the first and after the last document (the XML root).
    virtual std::string Begin() const { return std::string(); }
    virtual std::string End() const { return std::string(); }
    // Written between the outputs of two documents.
    virtual std::string Separator() const { return std::string(); }
    // The whole output for one document that was read without failure.
    virtual std::string Format(const DocumentReport& report) const = 0;
};

std::unique_ptr<Formatter> MakeTextFormatter(Sections sections, bool colour);
std::unique_ptr<Formatter> MakeJsonFormatter(Sections sections);
std::unique_ptr<Formatter> MakeXmlFormatter(Sections sections);
std::unique_ptr<Formatter> MakeRecordsFormatter(Sections sections);

}  // namespace hl7dump
