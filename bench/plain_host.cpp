// hl7_plain_host: the module in the host a vendor writes, timed from
// outside. Its allocator slots call malloc and free and nothing else (as
// examples/minimal_host.c does): no mallopt, no arena, no trimming setting of
// its own. One process reads the document again and again, as a filter host
// reads document after document.
//
//   hl7_plain_host FILE [--docs N] [--chunk-size N] [--module PATH] [--stream-only]
//
// --stream-only leaves out the properties export: a host that takes only
// the token stream (then nothing of the host's lies above the stream when
// the context is destroyed).
//
// Each document prints its MB/s of input and the minor page faults it took
// (getrusage); the last line gives the median MB/s of the documents after
// the first (warm) and of the first (cold, a fresh process). Run it with
// MALLOC_TRIM_THRESHOLD_ set in its environment to see the same host with
// glibc's trimming off: bench/run.sh sets the two side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/bench_host.h"
#include "hostkit/module_loader.h"

namespace {

void* HL7READER_CALL PlainAllocate(void*, uint32_t size) {
    if (size >= HL7_OVERSIZE_REQUEST) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

void HL7READER_CALL PlainRelease(void*, void* block) { std::free(block); }

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The file as minimal_host.c reads it: fread straight into the module's
// buffer, nothing held between documents.
struct FileStream {
    HostStream base;
    std::FILE* file;
};

int32_t HL7READER_CALL FileRead(void* stream, void* buffer, int32_t count) {
    if (count <= 0) return 0;
    return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), static_cast<FileStream*>(stream)->file));
}

}  // namespace

int main(int argc, char** argv) {
    const char* input = nullptr;
    int docs = 5;
    int32_t chunkSize = 4096;
    bool exportProperties = true;
    std::string module = hostkit::DefaultModulePath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--docs" && i + 1 < argc) {
            docs = std::atoi(argv[++i]);
        } else if (arg == "--chunk-size" && i + 1 < argc) {
            chunkSize = std::atoi(argv[++i]);
        } else if (arg == "--stream-only") {
            exportProperties = false;
        } else if (arg == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (input == nullptr && arg[0] != '-') {
            input = argv[i];
        } else {
            input = nullptr;
            break;
        }
    }
    if (input == nullptr || docs < 1 || chunkSize < 64) {
        std::fprintf(stderr, "usage: hl7_plain_host FILE [--docs N] [--chunk-size N] [--module PATH] [--stream-only]\n");
        return 2;
    }
    std::FILE* probe = std::fopen(input, "rb");
    if (probe == nullptr || std::fseek(probe, 0, SEEK_END) != 0) {
        std::fprintf(stderr, "hl7_plain_host: %s: cannot be opened\n", input);
        return 3;
    }
    const double size = static_cast<double>(std::ftell(probe));
    std::fclose(probe);
    hostkit::ModuleLoader loader;
    if (!loader.Load(module)) {
        std::fprintf(stderr, "hl7_plain_host: %s: %s\n", module.c_str(), loader.Error().c_str());
        return 3;
    }

    HostServices services;
    std::memset(&services, 0, sizeof services);
    services.allocate = PlainAllocate;
    services.release = PlainRelease;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunkSize));
    const char* trim = std::getenv("MALLOC_TRIM_THRESHOLD_");
    std::printf("hl7_plain_host: %s, %.1f MB, malloc/free host%s, glibc trimming %s\n", input, size / 1e6,
                exportProperties ? "" : " (stream only)", trim != nullptr ? "off (MALLOC_TRIM_THRESHOLD_)" : "on");
    std::vector<double> rates;
    for (int d = 0; d < docs; ++d) {
        const long faults = MinorFaults();
        const auto start = std::chrono::steady_clock::now();
        FileStream stream{};
        stream.base.read = FileRead;
        stream.file = std::fopen(input, "rb");
        if (stream.file == nullptr) {
            std::fprintf(stderr, "hl7_plain_host: %s: cannot be opened\n", input);
            return 3;
        }
        const hl7bench::PipelineResult result =
            hl7bench::RunModulePipeline(loader.Api(), &services, &stream.base, chunkSize, buffer.data(), exportProperties);
        const bool readFailed = std::ferror(stream.file) != 0;
        std::fclose(stream.file);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.ok) {
            std::fprintf(stderr, "hl7_plain_host: %s: document %d: %s\n", input, d + 1, result.error.c_str());
            return 1;
        }
        if (readFailed || result.tokenBytes == 0) {
            std::fprintf(stderr, "hl7_plain_host: %s: document %d: %s\n", input, d + 1,
                         readFailed ? "read error" : "no token stream");
            return 3;
        }
        rates.push_back(size / seconds / 1e6);
        std::printf("document %d: %8.1f MB/s, %8ld minor page faults\n", d + 1, rates.back(), MinorFaults() - faults);
    }
    std::vector<double> warm(rates.begin() + 1, rates.end());
    std::sort(warm.begin(), warm.end());
    if (warm.empty()) {
        std::printf("cold %.1f MB/s\n", rates.front());
    } else {
        std::printf("cold %.1f MB/s, warm %.1f MB/s (median of %zu)\n", rates.front(), warm[warm.size() / 2],
                    warm.size());
    }
    return 0;
}
