// Invariants that hold for every input, every chunk size and every allocation
// failure: the checks shared by the fuzz target, the regression replay, the
// hostile-input tests, the allocation-failure sweeps and the thread test.
//
// RunSession drives one document through the whole reader lifecycle (create,
// open, every chunk, property export, two free requests, character set,
// destroy) and checks the framing and bookkeeping of everything the host
// receives, never exact bytes:
//  - results are documented codes, and READER_ERR_NOMEM only when a failure
//    was injected;
//  - every chunk decodes as records that never cross its end, no byte count
//    exceeds the chunk size and nothing lands in the host buffer past it;
//  - progress stays within 1..100, never falls and ends at 100;
//  - the property list is sorted, unique, flagged as documented, and the free
//    request gives back exactly what the export allocated, a second free
//    request nothing;
//  - no host block is left after ReaderDestroy, nothing is freed twice, no
//    empty or out-of-range allocation is requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/module_loader.h"
#include "hostkit/token_decoder.h"
#include "hostkit/host_allocator.h"

namespace hl7check {

// The entry points of the module linked into this binary (hl7core_static),
// taken from the table hl7GetReaderInterface fills.
hostkit::ReaderApi LinkedApi();

// Chunk size from which no record can be dropped for lack of room: larger
// than any element record (the longest label plus 10) and than the 11 bytes a
// text split needs.
constexpr int32_t kLosslessChunkSize = 256;

using Properties = std::vector<std::pair<std::string, std::string>>;

// The entry point calls of a session, as the hooks see them.
enum class EntryCall {
    kCreate,
    kBeforeOpen,  // ReaderCharset / ReaderNextChunk on a fresh context
    kOpen,
    kFirstChunk,  // the first ReaderNextChunk after ReaderOpen
    kLaterChunk,
    kExport,      // ReaderProperties mode 0
    kFreeRequest, // ReaderProperties mode 1
    kCharset,
    kDestroy,
    kNoParser     // requests after a ReaderOpen that kept no parser
};

struct SessionOptions {
    int32_t chunkSize = 4096;
    // Export the properties (parse with 4096) before asking for any chunk;
    // the later chunk requests then pass chunkSize, which must be ignored.
    bool propertiesFirst = false;
    // Allocation failures are being injected: READER_ERR_NOMEM and a null
    // context become acceptable, and records may be missing.
    bool faults = false;
    // 1: the stream is empty, 0: it is not, -1: unknown.
    int emptyInput = -1;
    // Passed to ReaderCreate instead of host.Services() when set (a wrapper
    // around the same HostAllocator).
    HostServices* services = nullptr;
    // Called around every entry point call (e.g. to arm a heap failure only
    // while the module runs, or to note which call a host allocation is for).
    void (*enter)(void* user, EntryCall call) = nullptr;
    void (*leave)(void* user, EntryCall call) = nullptr;
    void* hookUser = nullptr;
    // Keep the delivered chunk bytes in Session::chunks and the decoded
    // records in Session::records (off for inputs with huge token streams;
    // the records are then checked chunk by chunk and dropped).
    bool keepChunks = true;
    bool keepRecords = true;
};

struct Session {
    bool created = false;
    int32_t openResult = -1;
    std::vector<int32_t> chunkResults;
    std::vector<std::string> chunks;  // delivered bytes, one per chunk
    std::vector<int32_t> progress;
    size_t chunkCount = 0;
    uint64_t deliveredBytes = 0;
    std::vector<hostkit::TokenRecord> records;
    // Every TOKEN_TEXT byte in stream order: the same for every chunk size of
    // at least 11, at which no text is ever dropped.
    std::string allText;
    // Top-level elements by name.
    std::map<std::string, size_t> segmentCounts;
    bool documentBuilt = false;
    hostkit::Document document;
    int32_t exportResult = -1;
    Properties properties;
    int32_t charset = -1;
    uint64_t hostAllocations = 0;
    uint64_t hostFailures = 0;
    uint64_t hostPeakBytes = 0;
    // The chunk size the parse used (4096 when the export came first).
    int32_t effectiveChunkSize = 0;
    bool faults = false;
    // No fault and a chunk size at which every record fits.
    bool lossless = false;
};

// Runs the whole lifecycle over `stream` with `host` as the allocator. False
// with the first broken invariant in *failure.
bool RunSession(const hostkit::ReaderApi& api, HostStream* stream, hostkit::HostAllocator& host,
                const SessionOptions& options, Session& session, std::string* failure);

// The same over a document held in memory.
bool RunDocument(const hostkit::ReaderApi& api, const std::string& document,
                 const SessionOptions& options, Session& session, std::string* failure);

// Smallest chunk size at which every text byte is written, under the locale
// in force: the 9-byte text record header plus room for the longest
// character. A long text is split on whole characters only, so in a chunk
// too small for one character the rest of the text is dropped (in the "C"
// locale and the double-byte locales this is 11; in UTF-8 it is 15).
int32_t TextSafeChunkSize();

// Compares what two sessions of one document must share whatever their chunk
// sizes: element names and texts (when both are lossless), properties and
// character set, and all text bytes when both chunk sizes keep every text.
bool SameDocument(const Session& a, const Session& b, std::string* failure);

// Chunk size and document taken from a fuzz input: an input that begins like
// an HL7 file (a letter, a digit or a blank) is the document, at 4096; any
// other input's first two bytes choose the chunk size (and the locale) and
// the rest is the document.
struct FuzzCase {
    int32_t chunkSize = 4096;
    bool utf8Locale = false;
    std::string document;
};
FuzzCase DecodeFuzzInput(const uint8_t* data, size_t size);

// Everything the fuzz target checks for one input: the session at the
// input's chunk size, the session that exports first, their agreement, and
// at chunk size 4096 byte-identical chunks. False with a description.
bool CheckFuzzInput(const uint8_t* data, size_t size, std::string* failure);

}  // namespace hl7check
