// Host-side pieces of the benchmarks; see bench_host.h.
#include "bench/bench_host.h"

#include <cstdlib>
#include <cstring>

#include "bench/floor_reader.h"

namespace hl7bench {

// ---- SpanStream ---------------------------------------------------------------
SpanStream::SpanStream(const char* data, size_t size) : data_(data), size_(size) {
    std::memset(&stream_, 0, sizeof stream_);
    stream_.hostReserved[0] = this;  // the read thunk finds the object here
    stream_.read = &SpanStream::ReadThunk;
}

int32_t SpanStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    auto* self = static_cast<SpanStream*>(static_cast<HostStream*>(stream)->hostReserved[0]);
    ++self->reads_;
    if (count <= 0) return 0;
    size_t take = self->size_ - self->position_;
    if (take > static_cast<size_t>(count)) take = static_cast<size_t>(count);
    std::memcpy(buffer, self->data_ + self->position_, take);
    self->position_ += take;
    return static_cast<int32_t>(take);
}

// ---- CountingMalloc -------------------------------------------------------------
namespace {
// The block's size sits in front of it; 16 bytes keep the block aligned as
// malloc's own blocks are.
constexpr size_t kPrefix = 16;
}  // namespace

CountingMalloc::CountingMalloc() {
    std::memset(&services_, 0, sizeof services_);
    services_.allocatorState = this;
    services_.allocate = &CountingMalloc::AllocateThunk;
    services_.release = &CountingMalloc::FreeThunk;
}

void* CountingMalloc::AllocateThunk(void* state, uint32_t size) {
    auto* self = static_cast<CountingMalloc*>(*static_cast<void**>(state));
    ++self->allocations_;
    if (size == 0 || size >= HL7_OVERSIZE_REQUEST) {
        ++self->failures_;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + size));
    if (block == nullptr) {
        ++self->failures_;
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    self->live_ += size;
    if (self->live_ > self->peak_) self->peak_ = self->live_;
    return block + kPrefix;
}

void CountingMalloc::FreeThunk(void* state, void* block) {
    if (block == nullptr) return;
    auto* self = static_cast<CountingMalloc*>(*static_cast<void**>(state));
    unsigned char* start = static_cast<unsigned char*>(block) - kPrefix;
    uint32_t size = 0;
    std::memcpy(&size, start, sizeof size);
    self->live_ -= size;
    ++self->frees_;
    std::free(start);
}

// ---- Pipelines ------------------------------------------------------------------
namespace {

PipelineResult Fail(PipelineResult result, const char* step, int code) {
    result.ok = false;
    result.error = std::string(step) + ": " + hl7host::ResultName(code);
    return result;
}

}  // namespace

PipelineResult RunModulePipeline(const hl7host::ReaderApi& api, HostServices* services, const char* data,
                                 size_t size, int32_t chunkSize, uint8_t* chunkBuffer) {
    PipelineResult result;
    SpanStream stream(data, size);
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, services, nullptr);
    if (context == nullptr) {
        result.error = "ReaderCreate returned null";
        return result;
    }
    int rc = api.open(context, nullptr, nullptr, stream.Stream());
    if (rc != READER_OK) {
        api.destroy(context);
        return Fail(result, "ReaderOpen", rc);
    }
    // One chunk per call until the progress reaches 100; a call that leaves
    // the progress alone had no chunk to give.
    for (;;) {
        uint32_t count = 0;
        int32_t progress = -1;
        rc = api.nextChunk(context, chunkBuffer, &count, &progress, chunkSize);
        if (rc != READER_OK) {
            api.destroy(context);
            return Fail(result, "ReaderNextChunk", rc);
        }
        if (progress == -1) break;
        ++result.chunks;
        result.tokenBytes += count;
        if (count != 0) result.sink += chunkBuffer[0] + chunkBuffer[count - 1];
        if (progress >= 100) break;
    }
    int32_t unused = 0;
    result.charset = api.charset(context, &unused);

    HostPropertiesRecord record;
    std::memset(&record, 0, sizeof record);
    rc = api.properties(context, &record, 0);
    if (rc != READER_OK) {
        if (record.list != nullptr) api.properties(context, &record, 1);
        api.destroy(context);
        return Fail(result, "ReaderProperties export", rc);
    }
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
    SpanStream stream(data, size);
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
    if (floor.LostRecords()) {
        result.error = "floor: a host allocation failed";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace hl7bench
