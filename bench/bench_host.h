// The whole reader pipeline as a benchmark host drives it, through the
// module and through the floor reader (the host stream and allocator come
// from the host kit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hl7reader/host_abi.h"
#include "hostkit/module_loader.h"

namespace hl7bench {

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
// ReaderOpen on a hostkit::SourceStream over data, ReaderNextChunk until the last chunk
// (progress 100) into chunkBuffer (chunkSize bytes), ReaderCharset,
// ReaderProperties mode 0 on a HostPropertiesRecord, then mode 1 to give the
// list back, ReaderDestroy.
PipelineResult RunModulePipeline(const hostkit::ReaderApi& api, HostServices* services, const char* data,
                                 size_t size, int32_t chunkSize, uint8_t* chunkBuffer);
// The same pipeline over a host stream of the caller's; without
// exportProperties it skips the export (a host that takes only the stream).
PipelineResult RunModulePipeline(const hostkit::ReaderApi& api, HostServices* services, HostStream* stream,
                                 int32_t chunkSize, uint8_t* chunkBuffer, bool exportProperties = true);

// The same document through the floor reader (floor_reader.h): read, scan,
// write the records, deliver every chunk into chunkBuffer, free.
PipelineResult RunFloorPipeline(HostServices* services, const char* data, size_t size, int32_t chunkSize,
                                uint8_t* chunkBuffer);

}  // namespace hl7bench
