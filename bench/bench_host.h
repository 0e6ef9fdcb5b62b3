// Host-side pieces of the benchmarks: a stream over a read-only buffer that
// many threads may share (each with its own position), a counting malloc
// allocator, and the whole reader pipeline as a host drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hl7reader/host_abi.h"
#include "hostkit/module_loader.h"

namespace hl7bench {

// Serves a caller-owned buffer in reads of the size asked, without copying
// the document. The buffer must outlive the stream. Not copyable: the module
// keeps the record's address.
class SpanStream {
public:
    SpanStream(const char* data, size_t size);
    SpanStream(const SpanStream&) = delete;
    SpanStream& operator=(const SpanStream&) = delete;

    HostStream* Stream() { return &stream_; }
    size_t Position() const { return position_; }
    int Reads() const { return reads_; }

private:
    static int32_t ReadThunk(void* stream, void* buffer, int32_t count);

    HostStream stream_;  // the record handed to the reader
    const char* data_;
    size_t size_;
    size_t position_ = 0;
    int reads_ = 0;
};

// malloc with counters: live and peak bytes as requested by the module (a
// size prefix per block, not counted), and the number of calls. One per
// thread; it takes no locks.
class CountingMalloc {
public:
    CountingMalloc();
    CountingMalloc(const CountingMalloc&) = delete;
    CountingMalloc& operator=(const CountingMalloc&) = delete;

    HostServices* Services() { return &services_; }

    uint64_t LiveBytes() const { return live_; }
    uint64_t PeakBytes() const { return peak_; }
    uint64_t Allocations() const { return allocations_; }
    uint64_t Frees() const { return frees_; }
    uint64_t Failures() const { return failures_; }

private:
    static void* AllocateThunk(void* state, uint32_t size);
    static void FreeThunk(void* state, void* block);

    HostServices services_;
    uint64_t live_ = 0, peak_ = 0, allocations_ = 0, frees_ = 0, failures_ = 0;
};

// What one run of a pipeline produced.
struct PipelineResult {
    bool ok = false;
    std::string error;       // set when !ok
    uint64_t tokenBytes = 0; // bytes of all delivered chunks
    uint64_t chunks = 0;
    int32_t properties = 0;  // entries of the exported list
    int32_t charset = 0;
    uint32_t sink = 0;       // folded from the delivered bytes, so the host's reads are kept
};

// The reader pipeline as a host runs it on one document: ReaderCreate,
// ReaderOpen on a SpanStream over data, ReaderNextChunk until the last chunk
// (progress 100) into chunkBuffer (chunkSize bytes), ReaderCharset,
// ReaderProperties mode 0 on a HostPropertiesRecord, then mode 1 to give the
// list back, ReaderDestroy.
PipelineResult RunModulePipeline(const hl7host::ReaderApi& api, HostServices* services, const char* data,
                                 size_t size, int32_t chunkSize, uint8_t* chunkBuffer);

// The same document through the floor reader (floor_reader.h): read, scan,
// write the records, deliver every chunk into chunkBuffer, free.
PipelineResult RunFloorPipeline(HostServices* services, const char* data, size_t size, int32_t chunkSize,
                                uint8_t* chunkBuffer);

}  // namespace hl7bench
