// hl7_bench: the reader module end to end, as a filter host drives it,
// against the floor (floor_reader.h) on the same bytes.
//
//   hl7_bench [--input FILE | --seed S --size-mb N [--fhs] [--eol E]]
//             [--threads 1,2,4,8] [--reps R] [--chunk-size N] [--module PATH]
//             [--cold-heap]
//   hl7_bench ... --once module|floor   one pipeline, for callgrind
//   hl7_bench ... --check               validates the module on the document
//
// The module is loaded with dlopen through hostkit::ModuleLoader and given the
// host kit's lean allocator, one per thread. The document is held in memory;
// each host thread reads it through its own SourceStream (shared read-only
// bytes, own position)
// and drives its own reader context through the whole pipeline: create,
// open, every chunk, charset, properties export and free, destroy. Module
// and floor repetitions alternate, so both see the same machine state; the
// table gives medians in MB/s of input (10^6 bytes per second), aggregated
// over the threads.
//
// Heap: by default the host keeps the memory it gets back (glibc's trim
// threshold raised) and its worker threads live for a whole row, after one
// untimed warm-up run, so every timed run finds its chunks' pages already
// mapped: the steady state of a host that reads document after document.
// --cold-heap skips the warm-up and gives every run new host allocators (and
// the module's free heap back to the kernel, malloc_trim), so every run pays
// the page faults of a fresh token stream, as the first document of a new
// host process does. The host memory comes from the host kit's lean arena,
// as in hl7dump.
#include <algorithm>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HL7_HAVE_CALLGRIND 1
#endif
#endif
#ifndef HL7_HAVE_CALLGRIND
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "bench/bench_host.h"
#include "hostkit/source_stream.h"
#include "bench/corpus_generator.h"
#include "bench/floor_reader.h"
#include "hostkit/module_loader.h"
#include "hostkit/token_decoder.h"
#include "hostkit/host_allocator.h"

namespace {

using hl7bench::PipelineResult;

struct Options {
    std::string input;
    hl7bench::CorpusOptions corpus;
    bool generate = false;
    std::vector<int> threads{1};
    int reps = 5;
    int32_t chunkSize = 4096;
    std::string module;
    std::string once;
    bool check = false;
    bool coldHeap = false;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: hl7_bench [--input FILE | --seed S --size-mb N [--fhs] [--eol cr|lf|crlf|mixed]]\n"
                 "                 [--threads 1,2,4,8] [--reps R] [--chunk-size N] [--module PATH]\n"
                 "                 [--cold-heap] [--once module|floor] [--check]\n");
    return 2;
}

bool ParseThreads(const std::string& text, std::vector<int>* out) {
    out->clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 256) return false;
        out->push_back(n);
    }
    return !out->empty();
}

bool ParseArgs(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--input" && hasValue) {
            options->input = argv[++i];
        } else if (arg == "--seed" && hasValue) {
            options->corpus.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--size-mb" && hasValue) {
            const double mb = std::atof(argv[++i]);
            if (!(mb > 0)) return false;
            options->corpus.targetBytes = static_cast<uint64_t>(mb * 1048576.0);
        } else if (arg == "--fhs") {
            options->corpus.fileHeader = true;
        } else if (arg == "--eol" && hasValue) {
            if (!hl7bench::ParseLineEnd(argv[++i], &options->corpus.lineEnd)) return false;
        } else if (arg == "--threads" && hasValue) {
            if (!ParseThreads(argv[++i], &options->threads)) return false;
        } else if (arg == "--reps" && hasValue) {
            options->reps = std::atoi(argv[++i]);
            if (options->reps < 1) return false;
        } else if (arg == "--chunk-size" && hasValue) {
            options->chunkSize = std::atoi(argv[++i]);
            if (options->chunkSize < 512) return false;
        } else if (arg == "--module" && hasValue) {
            options->module = argv[++i];
        } else if (arg == "--once" && hasValue) {
            options->once = argv[++i];
            if (options->once != "module" && options->once != "floor") return false;
        } else if (arg == "--check") {
            options->check = true;
        } else if (arg == "--cold-heap") {
            options->coldHeap = true;
        } else {
            return false;
        }
    }
    // Without an input file the document is generated (seed 1, 64 MiB
    // unless given).
    options->generate = options->input.empty();
    if (options->module.empty()) options->module = hostkit::DefaultModulePath();
    return true;
}

bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    *out = content.str();
    return static_cast<bool>(file) || file.eof();
}

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Host worker threads that live for a whole row of repetitions, as a host's
// pool does, so each keeps its malloc arena (the module's heap) from one
// document to the next.
// Run releases them together and returns the wall time until the last one
// is done.
class WorkerPool {
public:
    explicit WorkerPool(int threads) : threads_(threads) {
        for (int t = 0; t < threads; ++t) workers_.emplace_back([this, t] { Loop(t); });
    }
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            ++generation_;
        }
        start_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs body(thread) on every worker; false in *ok when any body failed.
    double Run(const std::function<bool(int)>& body, bool* ok) {
        std::unique_lock<std::mutex> lock(mutex_);
        body_ = &body;
        done_ = 0;
        ok_ = true;
        const auto begin = std::chrono::steady_clock::now();
        ++generation_;
        start_.notify_all();
        finished_.wait(lock, [this] { return done_ == threads_; });
        const auto end = std::chrono::steady_clock::now();
        *ok = ok_;
        return std::chrono::duration<double>(end - begin).count();
    }

private:
    void Loop(int t) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (stop_) return;
            const std::function<bool(int)>* body = body_;
            lock.unlock();
            const bool result = (*body)(t);
            lock.lock();
            if (!result) ok_ = false;
            if (++done_ == threads_) finished_.notify_one();
        }
    }

    const int threads_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    uint64_t generation_ = 0;
    const std::function<bool(int)>* body_ = nullptr;
    int done_ = 0;
    bool ok_ = true;
    bool stop_ = false;
};

// Gives the heap's free memory back to the kernel, every arena's.
void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

struct Row {
    int threads;
    double module;  // median MB/s
    double floor;
    double moduleMin, moduleMax;
};

// ---- --check: the smoke validation ----------------------------------------------
// Drives the module through a tracking host, decodes every chunk, and
// compares the document it rendered with the floor's count of segments and
// fields, which follows the same dispatch and field rules.
int Check(const hostkit::ReaderApi& api, const std::string& document, int32_t chunkSize) {
    hostkit::HostAllocator host;
    hostkit::SourceStream stream(document.data(), document.size());
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    if (context == nullptr) {
        std::fprintf(stderr, "check: ReaderCreate returned null\n");
        return 1;
    }
    int failures = 0;
    auto expect = [&failures](bool condition, const std::string& what) {
        if (!condition) {
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
            ++failures;
        }
    };
    int rc = api.open(context, nullptr, nullptr, stream.Stream());
    expect(rc == READER_OK, std::string("ReaderOpen gave ") + hostkit::ResultName(rc));
    std::vector<hostkit::TokenRecord> records;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunkSize));
    size_t chunk = 0;
    int lastProgress = 0;
    for (;;) {
        uint32_t count = 0;
        int32_t progress = -1;
        rc = api.nextChunk(context, buffer.data(), &count, &progress, chunkSize);
        if (rc != READER_OK) {
            expect(false, std::string("ReaderNextChunk gave ") + hostkit::ResultName(rc));
            break;
        }
        if (progress == -1) break;
        expect(progress >= lastProgress && progress <= 100, "progress goes forward, at most 100");
        lastProgress = progress;
        std::string error;
        if (!hostkit::DecodeChunk(buffer.data(), count, chunk++, records, &error)) {
            expect(false, "chunk " + std::to_string(chunk - 1) + ": " + error);
            break;
        }
        if (progress == 100) break;
    }
    expect(lastProgress == 100, "the last chunk reports progress 100");
    HostPropertiesRecord record;
    std::memset(&record, 0, sizeof record);
    rc = api.properties(context, &record, 0);
    expect(rc == READER_OK, std::string("ReaderProperties export gave ") + hostkit::ResultName(rc));
    expect(record.list != nullptr && record.list->count > 0, "properties were exported");
    const int32_t properties = record.list != nullptr ? record.list->count : 0;
    expect(api.properties(context, &record, 1) == READER_OK, "ReaderProperties free gives READER_OK");
    expect(api.destroy(context) == READER_OK, "ReaderDestroy gives READER_OK");
    expect(host.LiveBlocks() == 0, std::to_string(host.LiveBlocks()) + " host blocks still live after destroy");
    expect(host.BadFrees() == 0 && host.Errors().empty() && host.Failures() == 0,
           "host allocator saw no bad free, empty or refused request");

    hostkit::Document tree;
    std::string error;
    const bool built = hostkit::BuildDocument(records, tree, &error);
    expect(built, "token stream nests: " + error);

    // The floor on the same bytes, for the element counts.
    hostkit::HostAllocator floorHost;
    hostkit::SourceStream floorStream(document.data(), document.size());
    hl7bench::FloorReader floor(floorHost.Services(), floorStream.Stream(), chunkSize);
    floor.Parse();

    uint64_t fields = 0, longTexts = 0, msh = 0;
    for (const hostkit::Element& segment : tree.elements) {
        fields += segment.children.size();
        if (segment.name == "MSH") ++msh;
        for (const hostkit::Element& field : segment.children) {
            if (field.text.size() > 250) ++longTexts;
        }
    }
    uint64_t mshLines = 0;
    for (size_t at = 0; (at = document.find("MSH", at)) != std::string::npos; at += 3) {
        if (at == 0 || document[at - 1] == '\r' || document[at - 1] == '\n') ++mshLines;
    }
    expect(tree.elements.size() == floor.SegmentElements(),
           "segment elements: module " + std::to_string(tree.elements.size()) + ", floor " +
               std::to_string(floor.SegmentElements()));
    expect(fields == floor.FieldElements(),
           "field elements: module " + std::to_string(fields) + ", floor " + std::to_string(floor.FieldElements()));
    expect(msh == mshLines, "one MSH element per message: " + std::to_string(msh) + " of " + std::to_string(mshLines));
    expect(longTexts == 0, std::to_string(longTexts) + " field texts over 250 bytes");

    std::printf("check: %zu bytes, %zu chunks, %zu records, %zu segments, %llu fields, %llu messages, "
                "%d properties: %s\n",
                document.size(), chunk, records.size(), tree.elements.size(), static_cast<unsigned long long>(fields),
                static_cast<unsigned long long>(msh), properties, failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArgs(argc, argv, &options)) return Usage();

    std::string document;
    hl7bench::CorpusStats stats;
    if (options.generate) {
        document = hl7bench::GenerateCorpus(options.corpus, &stats);
    } else if (!ReadFile(options.input, &document)) {
        std::fprintf(stderr, "hl7_bench: cannot read %s\n", options.input.c_str());
        return 1;
    }
    if (document.empty()) {
        std::fprintf(stderr, "hl7_bench: empty document\n");
        return 1;
    }

    hostkit::ModuleLoader loader;
    const bool needModule = options.once != "floor";
    if (needModule && !loader.Load(options.module)) {
        std::fprintf(stderr, "hl7_bench: %s\n", loader.Error().c_str());
        return 1;
    }
    const hostkit::ReaderApi& api = loader.Api();
    const size_t size = document.size();
    const int32_t chunkSize = options.chunkSize;

    if (options.check) return Check(api, document, chunkSize);

    if (!options.once.empty()) {
        // One pipeline with callgrind collecting only around it (run under
        // valgrind --tool=callgrind --collect-atstart=no).
        hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
        HostServices& services = *host.Services();
        std::vector<uint8_t> buffer(static_cast<size_t>(chunkSize));
        hl7bench::FloorReader::PrepareLabels();
        CALLGRIND_TOGGLE_COLLECT;
        const PipelineResult result =
            options.once == "module" ? hl7bench::RunModulePipeline(api, &services, document.data(), size, chunkSize,
                                                                   buffer.data())
                                     : hl7bench::RunFloorPipeline(&services, document.data(), size, chunkSize,
                                                                  buffer.data());
        CALLGRIND_TOGGLE_COLLECT;
        if (!result.ok) {
            std::fprintf(stderr, "hl7_bench: %s\n", result.error.c_str());
            return 1;
        }
        std::printf("once: %s, %zu input bytes, %llu token bytes, %llu chunks\n", options.once.c_str(), size,
                    static_cast<unsigned long long>(result.tokenBytes),
                    static_cast<unsigned long long>(result.chunks));
        return 0;
    }

    // ---- Validation and memory: one run each under a counting allocator ----
    std::vector<uint8_t> buffer(static_cast<size_t>(chunkSize));
    hostkit::HostAllocator moduleHeap;
    const PipelineResult module =
        hl7bench::RunModulePipeline(api, moduleHeap.Services(), document.data(), size, chunkSize, buffer.data());
    if (!module.ok) {
        std::fprintf(stderr, "hl7_bench: module: %s\n", module.error.c_str());
        return 1;
    }
    hostkit::HostAllocator floorHeap;
    const PipelineResult floor =
        hl7bench::RunFloorPipeline(floorHeap.Services(), document.data(), size, chunkSize, buffer.data());
    if (!floor.ok) {
        std::fprintf(stderr, "hl7_bench: %s\n", floor.error.c_str());
        return 1;
    }

    // ---- Throughput -----------------------------------------------------------
    // What the report says of the C heap: a warm run keeps what is freed.
    const char* heapNote = "";
#if defined(__GLIBC__) && defined(M_TRIM_THRESHOLD)
    if (!options.coldHeap) {
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        heapNote = " (glibc trimming off: mallopt M_TRIM_THRESHOLD; bench/hl7_plain_host times a plain malloc host)";
    }
#endif
    std::vector<Row> rows;
    for (const int threads : options.threads) {
        std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(threads),
                                                  std::vector<uint8_t>(static_cast<size_t>(chunkSize)));
        // One lean host per thread; a cold run gets new ones, whose slabs
        // are fresh memory.
        std::vector<std::unique_ptr<hostkit::HostAllocator>> hosts(static_cast<size_t>(threads));
        const auto freshHosts = [&]() {
            for (auto& host : hosts) host.reset(new hostkit::HostAllocator(hostkit::HostAllocator::Mode::kLean));
        };
        freshHosts();
        std::vector<double> moduleRates, floorRates;
        WorkerPool pool(threads);
        for (int rep = options.coldHeap ? 0 : -1; rep < options.reps; ++rep) {
            bool ok = true;
            if (options.coldHeap) {
                freshHosts();
                ReleaseFreeMemory();
            }
            const double moduleSeconds = pool.Run(
                [&](int t) {
                    return hl7bench::RunModulePipeline(api, hosts[static_cast<size_t>(t)]->Services(), document.data(), size,
                                                       chunkSize, buffers[static_cast<size_t>(t)].data())
                        .ok;
                },
                &ok);
            if (!ok) {
                std::fprintf(stderr, "hl7_bench: module run failed with %d threads\n", threads);
                return 1;
            }
            if (options.coldHeap) {
                freshHosts();
                ReleaseFreeMemory();
            }
            const double floorSeconds = pool.Run(
                [&](int t) {
                    return hl7bench::RunFloorPipeline(hosts[static_cast<size_t>(t)]->Services(), document.data(), size,
                                                      chunkSize, buffers[static_cast<size_t>(t)].data())
                        .ok;
                },
                &ok);
            if (!ok) {
                std::fprintf(stderr, "hl7_bench: floor run failed with %d threads\n", threads);
                return 1;
            }
            if (rep < 0) continue;  // the warm-up
            const double bytes = static_cast<double>(size) * threads;
            moduleRates.push_back(bytes / moduleSeconds / 1e6);
            floorRates.push_back(bytes / floorSeconds / 1e6);
        }
        rows.push_back({threads, Median(moduleRates), Median(floorRates),
                        *std::min_element(moduleRates.begin(), moduleRates.end()),
                        *std::max_element(moduleRates.begin(), moduleRates.end())});
    }

    // ---- Report ------------------------------------------------------------------
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("hl7_bench: %u hardware threads, CPU %s\n", std::thread::hardware_concurrency(), CpuModel().c_str());
    if (options.generate) {
        std::printf("document: generated, seed %llu, %s%s, %.1f MB, %llu messages\n",
                    static_cast<unsigned long long>(options.corpus.seed), hl7bench::LineEndName(options.corpus.lineEnd),
                    options.corpus.fileHeader ? ", FHS batches" : "", mb,
                    static_cast<unsigned long long>(stats.messages));
    } else {
        std::printf("document: %s, %.1f MB\n", options.input.c_str(), mb);
    }
    std::printf("chunk size %d, %s heap%s, %d repetitions per row (module and floor alternating), "
                "median MB/s of input\n\n",
                chunkSize, options.coldHeap ? "cold" : "warm", heapNote, options.reps);
    std::printf("| threads | module MB/s | floor MB/s | module / floor | module scaling | floor scaling | module min-max |\n");
    std::printf("|--------:|------------:|-----------:|---------------:|---------------:|--------------:|---------------:|\n");
    for (const Row& row : rows) {
        std::printf("| %7d | %11.1f | %10.1f | %14.2f | %13.2fx | %12.2fx | %6.1f-%-7.1f |\n", row.threads, row.module,
                    row.floor, row.module / row.floor, row.module / rows.front().module * rows.front().threads,
                    row.floor / rows.front().floor * rows.front().threads, row.moduleMin, row.moduleMax);
    }
    std::printf("\n(scaling: aggregate MB/s relative to the first row, per thread of that row)\n\n");

    const double moduleToken = static_cast<double>(module.tokenBytes);
    std::printf("token stream:  module %.1f MB in %llu chunks (%.2f x input), %d properties, charset %d\n",
                moduleToken / 1e6, static_cast<unsigned long long>(module.chunks), moduleToken / static_cast<double>(size),
                module.properties, module.charset);
    std::printf("               floor  %.1f MB in %llu chunks (%.2f x input)\n",
                static_cast<double>(floor.tokenBytes) / 1e6, static_cast<unsigned long long>(floor.chunks),
                static_cast<double>(floor.tokenBytes) / static_cast<double>(size));
    const double ratio = static_cast<double>(moduleHeap.PeakBytes()) / moduleToken;
    std::printf("host memory:   module peak %.1f MB = %.3f x its token stream (%s 1.1), %llu allocations, "
                "%llu live after destroy\n",
                static_cast<double>(moduleHeap.PeakBytes()) / 1e6, ratio, ratio <= 1.1 ? "<=" : "ABOVE",
                static_cast<unsigned long long>(moduleHeap.Allocations()),
                static_cast<unsigned long long>(moduleHeap.LiveBytes()));
    std::printf("               floor  peak %.1f MB = %.3f x its token stream\n",
                static_cast<double>(floorHeap.PeakBytes()) / 1e6,
                static_cast<double>(floorHeap.PeakBytes()) / static_cast<double>(floor.tokenBytes));
    return 0;
}
