// hl7_micro_bench: the module's hot paths one at a time, linked against the
// module's objects (hl7core_static). Every benchmark reports bytes per
// second of the input it consumes (SetBytesProcessed):
//
//   BM_ReadFieldTraffic      CStreamBuffer::ReadField over a generated 1 MiB
//                            document, window refills included
//   BM_ReadFieldWindow/L     ReadField over one full 4096-byte window of
//                            fields of L bytes (L = 8 ... 1000)
//   BM_CleanField/typical    CleanFieldValue on the non-empty fields of
//                            generated traffic (copied into the 251-byte
//                            field buffer first, as the renderers hold them)
//   BM_CleanField/long       the same on 250-byte note text with escapes
//   BM_WriterField/L         the writer's four records per field (open,
//                            mark, text of L bytes, close) into host chunks
//   BM_WriterFieldTraffic    the same over the fields of generated traffic
//   BM_ParseMessage/K        the whole parse of one message of kind K
//                            (ADT, ORU, DFT, ORM): open, parse, destroy
//   BM_ParseDocument         the whole parse of the 1 MiB document
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "hostkit/source_stream.h"
#include "bench/corpus_generator.h"
#include "hostkit/host_allocator.h"
#include "input/stream_buffer.h"
#include "output/token_writer.h"
#include "parser/clean_field.h"
#include "parser/hl7_parser.h"

namespace {

constexpr uint32_t kFieldCapacity = 250;

const std::string& Traffic() {
    static const std::string document = [] {
        hl7bench::CorpusOptions options;
        options.seed = 7;
        options.targetBytes = 1u << 20;
        return hl7bench::GenerateCorpus(options);
    }();
    return document;
}

// The non-empty fields of the traffic's lines, each cut to 250 bytes.
const std::vector<std::string>& TrafficFields() {
    static const std::vector<std::string> fields = [] {
        std::vector<std::string> out;
        const std::string& text = Traffic();
        size_t start = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            const bool stop = i == text.size() || text[i] == '|' || text[i] == '\r' || text[i] == '\n';
            if (!stop) continue;
            if (i > start) out.push_back(text.substr(start, std::min<size_t>(i - start, kFieldCapacity)));
            start = i + 1;
        }
        return out;
    }();
    return fields;
}

uint64_t TotalBytes(const std::vector<std::string>& fields) {
    uint64_t total = 0;
    for (const std::string& field : fields) total += field.size();
    return total;
}

// Reads every field of the input, as the renderers do, until the end.
uint64_t ReadAllFields(hl7::CStreamBuffer& input) {
    char field[kFieldCapacity + 1];
    uint64_t copied = 0;
    input.Fill();
    while (!input.AtEnd()) {
        input.SkipBlank();
        uint32_t count = 0;
        while (input.ReadField(field, kFieldCapacity, '|', count)) copied += count;
        copied += count;
    }
    return copied;
}

void BM_ReadFieldTraffic(benchmark::State& state) {
    const std::string& document = Traffic();
    for (auto _ : state) {
        hostkit::SourceStream stream(document.data(), document.size());
        hl7::CStreamBuffer input{hl7::CHostStream(stream.Stream())};
        benchmark::DoNotOptimize(ReadAllFields(input));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_ReadFieldTraffic);

void BM_ReadFieldWindow(benchmark::State& state) {
    // One window of "PID|xxxx|xxxx|...": fields of the given length, lines of
    // about 200 bytes (or one field each when longer), ending in CR.
    const size_t length = static_cast<size_t>(state.range(0));
    std::string window;
    while (window.size() < static_cast<size_t>(hl7::CStreamBuffer::kWindowSize)) {
        window += "PID";
        size_t line = 3;
        do {
            window += '|';
            window.append(length, 'x');
            line += length + 1;
        } while (line < 200);
        window += '\r';
    }
    window.resize(static_cast<size_t>(hl7::CStreamBuffer::kWindowSize));
    for (auto _ : state) {
        hostkit::SourceStream stream(window.data(), window.size());
        hl7::CStreamBuffer input{hl7::CHostStream(stream.Stream())};
        benchmark::DoNotOptimize(ReadAllFields(input));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(window.size()));
}
BENCHMARK(BM_ReadFieldWindow)->Arg(8)->Arg(32)->Arg(100)->Arg(250)->Arg(1000);

void CleanFields(benchmark::State& state, const std::vector<std::string>& fields) {
    char buffer[kFieldCapacity + 1];
    for (auto _ : state) {
        for (const std::string& field : fields) {
            std::memcpy(buffer, field.data(), field.size());
            buffer[field.size()] = '\0';
            benchmark::DoNotOptimize(
                hl7::CleanFieldValue(buffer, static_cast<uint32_t>(field.size()), '^', '~', '\\', '&'));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes(fields)));
}

void BM_CleanFieldTypical(benchmark::State& state) { CleanFields(state, TrafficFields()); }
BENCHMARK(BM_CleanFieldTypical)->Name("BM_CleanField/typical");

void BM_CleanFieldLong(benchmark::State& state) {
    static const std::vector<std::string> fields = [] {
        std::string note =
            "Enteric culture includes testing for Salmonella, Shigella, Campylobacter \\T\\ other STECs."
            "\\X0D\\\\X0A\\Results called to Dr. Smith^Adam at 14:32 and read back.\\.br\\Repeat testing "
            "recommended in 3 months. Reference ranges are age and sex specific; see report.";
        while (note.size() < kFieldCapacity) note += " Sample diluted 1:10 \\T\\ re-run.";
        note.resize(kFieldCapacity);
        return std::vector<std::string>(64, note);
    }();
    CleanFields(state, fields);
}
BENCHMARK(BM_CleanFieldLong)->Name("BM_CleanField/long");

// Writes the four records of every field, then gives the chunks back with
// the writer: a document's worth of output per iteration.
void WriteFields(benchmark::State& state, const std::vector<std::string>& fields) {
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices& services = *host.Services();
    static const char kLabel[] = "Observation Value";
    const uint32_t labelLength = sizeof kLabel - 1;
    for (auto _ : state) {
        hl7::CTokenWriter writer{hl7::CHostServices(&services)};
        writer.SetChunkSize(4096);
        for (const std::string& field : fields) {
            writer.OpenElement(labelLength, kLabel);
            writer.WriteMark(0);
            writer.WriteText(static_cast<int32_t>(field.size()), field.data());
            writer.CloseElement(labelLength, kLabel);
        }
        benchmark::DoNotOptimize(writer.ChunkCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes(fields)));
}

void BM_WriterField(benchmark::State& state) {
    const std::vector<std::string> fields(4096, std::string(static_cast<size_t>(state.range(0)), 'x'));
    WriteFields(state, fields);
}
BENCHMARK(BM_WriterField)->Arg(8)->Arg(32)->Arg(100)->Arg(250);

void BM_WriterFieldTraffic(benchmark::State& state) { WriteFields(state, TrafficFields()); }
BENCHMARK(BM_WriterFieldTraffic);

void ParseOnce(const std::string& document, HostServices* services) {
    hostkit::SourceStream stream(document.data(), document.size());
    auto parser = std::make_unique<hl7::CHL7Parser>(hl7::CHostServices(services), hl7::CHostStream(stream.Stream()));
    if (parser->Open() == READER_OK) parser->Parse(4096);
    benchmark::DoNotOptimize(parser->Writer());
}

void BM_ParseMessage(benchmark::State& state) {
    static const char* const kKinds[] = {"ADT", "ORU", "DFT", "ORM"};
    const char* kind = kKinds[state.range(0)];
    const std::string message = hl7bench::GenerateMessage(11, kind);
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices& services = *host.Services();
    for (auto _ : state) ParseOnce(message, &services);
    state.SetLabel(std::string(kind) + ", " + std::to_string(message.size()) + " bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ParseMessage)->DenseRange(0, 3);

void BM_ParseDocument(benchmark::State& state) {
    const std::string& document = Traffic();
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    HostServices& services = *host.Services();
    for (auto _ : state) ParseOnce(document, &services);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
