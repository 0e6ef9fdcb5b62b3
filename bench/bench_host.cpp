// Host-side pieces of the benchmarks; see bench_host.h.
#include "bench/bench_host.h"

#include <cstring>

#include "bench/floor_reader.h"
#include "hostkit/source_stream.h"

namespace hl7bench {

// ---- Pipelines ------------------------------------------------------------------
namespace {

// Takes the result by value, so chunk and byte counts gathered before the failing step stay in the
// copy handed back.
PipelineResult Fail(PipelineResult result, const char* step, int code) {
    result.ok = false;
    result.error = std::string(step) + ": " + hostkit::ResultName(code);
    return result;
}

}  // namespace

// The stream is a local of this frame; that is enough because the overload it calls destroys the
// context on each path that created one before it returns. The export flag is left at its default,
// so the properties are exported.
PipelineResult RunModulePipeline(const hostkit::ReaderApi& api, HostServices* services, const char* data,
                                 size_t size, int32_t chunkSize, uint8_t* chunkBuffer) {
    hostkit::SourceStream stream(data, size);
    return RunModulePipeline(api, services, stream.Stream(), chunkSize, chunkBuffer);
}

PipelineResult RunModulePipeline(const hostkit::ReaderApi& api, HostServices* services, HostStream* stream,
                                 int32_t chunkSize, uint8_t* chunkBuffer, bool exportProperties) {
    PipelineResult result;
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, services, nullptr);
    if (context == nullptr) {
        // ok is false from its initialiser, so setting the error text is enough to report failure
        // here.
        result.error = "ReaderCreate returned null";
        return result;
    }
    int rc = api.open(context, nullptr, nullptr, stream);
    if (rc != READER_OK) {
        // From here on a context exists, so each early return has to destroy it first.
        api.destroy(context);
        return Fail(result, "ReaderOpen", rc);
    }
    // One chunk per call until the progress reaches 100; a call that leaves
    // the progress alone had no chunk to give.
    for (;;) {
        uint32_t count = 0;
        // Preset to -1 on each pass, so a value left over from the previous chunk can't hide a
        // call that delivered nothing.
        int32_t progress = -1;
        rc = api.nextChunk(context, chunkBuffer, &count, &progress, chunkSize);
        if (rc != READER_OK) {
            api.destroy(context);
            return Fail(result, "ReaderNextChunk", rc);
        }
        if (progress == -1) break;
        ++result.chunks;
        result.tokenBytes += count;
        // Touches the first and last byte only. The guard matters because count is unsigned: at 0,
        // count - 1 would wrap to 4294967295 and index far outside the buffer.
        if (count != 0) result.sink += chunkBuffer[0] + chunkBuffer[count - 1];
        // With progress 50 and then 100, two chunks are counted and no third call is made.
        if (progress >= 100) break;
    }
    int32_t unused = 0;
    // Has to come before either destroy below, since it reads from the context.
    result.charset = api.charset(context, &unused);

    if (!exportProperties) {
        rc = api.destroy(context);
        if (rc != READER_OK) return Fail(result, "ReaderDestroy", rc);
        result.ok = true;
        return result;
    }
    HostPropertiesRecord record;
    // Zeroed so that a null list afterwards means the export attached none; the failure path and
    // the count both test for that.
    std::memset(&record, 0, sizeof record);
    rc = api.properties(context, &record, 0);
    if (rc != READER_OK) {
        // A failed export may still have left a list, which goes back while the context lives. The
        // result of this call is dropped so that the export's own code is the one reported.
        if (record.list != nullptr) api.properties(context, &record, 1);
        api.destroy(context);
        return Fail(result, "ReaderProperties export", rc);
    }
    // Read before the mode 1 call, which gives the list back.
    result.properties = record.list != nullptr ? record.list->count : 0;
    rc = api.properties(context, &record, 1);
    if (rc != READER_OK) {
        api.destroy(context);
        return Fail(result, "ReaderProperties free", rc);
    }
    rc = api.destroy(context);
    if (rc != READER_OK) return Fail(result, "ReaderDestroy", rc);
    result.ok = true;
    return result;
}

PipelineResult RunFloorPipeline(HostServices* services, const char* data, size_t size, int32_t chunkSize,
                                uint8_t* chunkBuffer) {
    PipelineResult result;
    hostkit::SourceStream stream(data, size);
    FloorReader floor(services, stream.Stream(), chunkSize);
    if (!floor.Parse()) {
        result.error = "floor: empty document";
        return result;
    }
    uint32_t count = 0;
    while (floor.DeliverChunk(chunkBuffer, &count)) {
        ++result.chunks;
        result.tokenBytes += count;
        if (count != 0) result.sink += chunkBuffer[0] + chunkBuffer[count - 1];
    }
    // Checked only after the delivery loop, so a run with lost records returns its counts but not
    // ok.
    if (floor.LostRecords()) {
        result.error = "floor: a host allocation failed";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace hl7bench
