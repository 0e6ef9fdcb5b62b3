// hl7_property_heap FILE: the module's ordinary heap after the parse of one
// document, per exported property, against the bytes of its key and value;
// and the host's memory at export against the token stream and the list.
//
// The module's heap is what the C library's malloc holds after the parse
// (mallinfo2, with trimming and mmap kept out of the way): the host's blocks
// come from the host kit's arena, whose slabs are mapped, not malloc'd (its
// few words of bookkeeping per 4 MiB slab are counted with the module's).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_host.h"
#include "hostkit/source_stream.h"
#include "hostkit/host_allocator.h"
#include "hostkit/module_loader.h"

namespace {

size_t InUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hl7_property_heap FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    if (!in || doc.empty()) {
        std::fprintf(stderr, "hl7_property_heap: cannot read %s\n", argv[1]);
        return 1;
    }
    hostkit::ModuleLoader loader;
    if (!loader.Load(hostkit::DefaultModulePath())) {
        std::fprintf(stderr, "hl7_property_heap: %s\n", loader.Error().c_str());
        return 1;
    }
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const hostkit::ReaderApi& api = loader.Api();
    hostkit::HostAllocator host(hostkit::HostAllocator::Mode::kLean);
    hostkit::SourceStream stream(doc.data(), doc.size());
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    const size_t before = InUse();
    static char buffer[4096];
    uint32_t count = 0;
    int32_t progress = 0;
    uint64_t tokenStream = 0;
    if (context == nullptr || api.open(context, nullptr, nullptr, stream.Stream()) != READER_OK) {
        std::fprintf(stderr, "hl7_property_heap: the module did not open %s\n", argv[1]);
        return 1;
    }
    do {
        if (api.nextChunk(context, buffer, &count, &progress, 4096) != READER_OK) {
            std::fprintf(stderr, "hl7_property_heap: the module did not read %s\n", argv[1]);
            return 1;
        }
        tokenStream += count;
    } while (progress != 100);
    const size_t moduleHeap = InUse() - before;
    const uint64_t liveBeforeExport = host.LiveBytes();
    HostPropertiesRecord record{};
    if (api.properties(context, &record, 0) != READER_OK) {
        std::fprintf(stderr, "hl7_property_heap: no properties in %s\n", argv[1]);
        return 1;
    }
    const uint64_t listBytes = host.LiveBytes() - liveBeforeExport;
    uint64_t payload = 0;
    for (int32_t i = 0; i < record.list->count; ++i) {
        payload += std::strlen(record.list->entries[i].key) + std::strlen(record.list->entries[i].value);
    }
    const auto n = static_cast<double>(record.list->count);
    const auto heap = static_cast<double>(moduleHeap);
    std::printf("document: %s, %zu bytes, %d properties, %.1f key and value bytes per property\n", argv[1],
                doc.size(), record.list->count, static_cast<double>(payload) / n);
    std::printf("module heap after the parse: %zu bytes = %.1f per property = key and value + %.1f\n", moduleHeap,
                heap / n, (heap - static_cast<double>(payload)) / n);
    std::printf("host memory peak at export: %.1f MB = %.3f x (token stream %.1f MB + exported list %.1f MB)\n",
                static_cast<double>(host.PeakBytes()) / 1e6,
                static_cast<double>(host.PeakBytes()) / static_cast<double>(tokenStream + listBytes),
                static_cast<double>(tokenStream) / 1e6, static_cast<double>(listBytes) / 1e6);
    api.properties(context, &record, 1);
    api.destroy(context);
    return 0;
}
