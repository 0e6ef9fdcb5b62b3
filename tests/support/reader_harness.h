// Drives one document through the reader's entry points the way a filter
// host does, with a tracking allocator and an in-memory stream, and collects
// everything the host sees: results, chunks, progress, decoded records,
// properties, character set, and what was left allocated afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/module_loader.h"
#include "hostkit/token_decoder.h"
#include "hostkit/host_allocator.h"

namespace hl7test {

// The module as the end-to-end tests load it: the real shared library.
const hostkit::ReaderApi& LoadedModule();
// The entry points of a table filled by the given interface function.
hostkit::ReaderApi ApiFrom(Hl7GetReaderInterfaceFn getInterface);

using Properties = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    int32_t chunkSize = 4096;
    bool propertiesFirst = false;  // export before the first chunk request
    int shortReadAt = 0;           // SourceStream::ShortReadAt
    int32_t shortReadBytes = 0;
};

struct RunResult {
    int32_t openResult = -1;
    std::vector<int32_t> chunkResults;       // every ReaderNextChunk result
    std::vector<std::string> chunks;         // bytes delivered, one per call that wrote
    std::vector<int32_t> progress;
    std::vector<hostkit::TokenRecord> records;
    std::string decodeError;                 // empty when every chunk decoded
    int32_t propertiesResult = -1;
    Properties properties;
    int32_t charset = -1;
    size_t liveAfterDestroy = 0;
    uint64_t badFrees = 0;
    uint64_t hostAllocations = 0;

    // Top-level element texts as "SEG/Label=text" lines, in document order.
    std::vector<std::string> Fields() const;
};

RunResult RunDocument(const hostkit::ReaderApi& api, const std::string& document, const RunOptions& options = {});
RunResult RunDocument(const std::string& document, const RunOptions& options = {});

// Token records written by hand from the record format, for expected bytes.
std::string OpenRecord(const std::string& name);
std::string CloseRecord(const std::string& name);
std::string MarkRecord(uint8_t value);
std::string TextRecord(const std::string& text);
std::string CharsetRecord(uint32_t code);
// OpenRecord(label) + MarkRecord(0) + TextRecord(text) + CloseRecord(label).
std::string FieldRecords(const std::string& label, const std::string& text);

// Reads a fixture from tests/fixtures.
std::string Fixture(const std::string& name);

// The concatenation of all delivered chunks.
std::string Joined(const RunResult& result);

}  // namespace hl7test
