/*
 * Runs a document through create, open, repeated chunk requests, property export, charset and
 * destroy, and gathers what the host receives at each stage. A run owns its allocator and stream,
 * so its counts belong to that document alone, while the default overload shares one loaded
 * module. Delivered chunks are decoded as they arrive, and Fields later turns those records into a
 * tree and then into lines. The record builders write the same byte layout independently, giving
 * tests something exact to compare with.
 */
#include "support/reader_harness.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hostkit/source_stream.h"

namespace hl7test {
namespace {

void PutU32(std::string& out, uint32_t v) {
    // Lowest byte first whatever the machine's byte order: 13 becomes 0D 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string ElementRecord(uint8_t flag, const std::string& name) {
    std::string r(1, static_cast<char>(TOKEN_ELEMENT));
    // The length covers the whole record: kind 1, length 4, flag 1, name count 4, then the name.
    // "MSH" gives 13.
    PutU32(r, static_cast<uint32_t>(name.size() + 10));
    r.push_back(static_cast<char>(flag));
    PutU32(r, static_cast<uint32_t>(name.size()));
    return r + name;
}

void Flatten(const hostkit::Element& e, const std::string& path, std::vector<std::string>& out) {
    const std::string here = path.empty() ? e.name : path + "/" + e.name;
    // An element's own text comes before its children's lines, even if part of that text followed
    // them in the document. Empty text still yields a line ending in "=".
    if (e.hasText) out.push_back(here + "=" + e.text);
    for (const auto& child : e.children) Flatten(child, here, out);
}

}  // namespace

hostkit::ReaderApi ApiFrom(Hl7GetReaderInterfaceFn getInterface) {
    // Zeroed first, so a slot the interface function leaves alone becomes a null entry point.
    void* table[16] = {};
    getInterface(table);
    hostkit::ReaderApi api;
    api.getInterface = getInterface;
    api.create = reinterpret_cast<ReaderCreateFn>(table[HL7_SLOT_CREATE]);
    api.destroy = reinterpret_cast<ReaderDestroyFn>(table[HL7_SLOT_DESTROY]);
    api.open = reinterpret_cast<ReaderOpenFn>(table[HL7_SLOT_OPEN]);
    api.nextChunk = reinterpret_cast<ReaderNextChunkFn>(table[HL7_SLOT_NEXT_CHUNK]);
    api.properties = reinterpret_cast<ReaderPropertiesFn>(table[HL7_SLOT_PROPERTIES]);
    api.charset = reinterpret_cast<ReaderCharsetFn>(table[HL7_SLOT_CHARSET]);
    return api;
}

const hostkit::ReaderApi& LoadedModule() {
    // Loaded on the first call and never deleted, so the returned reference and the entry points
    // stay usable until the process ends.
    static hostkit::ModuleLoader* loader = [] {
        auto* l = new hostkit::ModuleLoader;
        if (!l->Load(hostkit::DefaultModulePath())) {
            std::fprintf(stderr, "cannot load the module: %s\n", l->Error().c_str());
            std::abort();
        }
        return l;
    }();
    return loader->Api();
}

std::vector<std::string> RunResult::Fields() const {
    hostkit::Document doc;
    std::string error;
    std::vector<std::string> out;
    if (!hostkit::BuildDocument(records, doc, &error)) {
        // The failure becomes the only line, so a comparison of fields shows its cause.
        out.push_back("bad document: " + error);
        return out;
    }
    for (const auto& e : doc.elements) Flatten(e, "", out);
    return out;
}

RunResult RunDocument(const hostkit::ReaderApi& api, const std::string& document, const RunOptions& options) {
    RunResult result;
    hostkit::HostAllocator host;
    hostkit::SourceStream stream(document);
    if (options.shortReadAt > 0) stream.ShortReadAt(options.shortReadAt, options.shortReadBytes);

    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    if (context == nullptr) throw std::runtime_error("ReaderCreate failed");
    result.openResult = api.open(context, nullptr, nullptr, stream.Stream());

    HostPropertiesRecord record{};
    auto exportProperties = [&] {
        // Mode 0 builds the list. Its strings are copied before the mode 1 call below releases it,
        // and that call is made even after a failed export, which may leave a partial list.
        result.propertiesResult = api.properties(context, &record, 0);
        if (result.propertiesResult == READER_OK && record.list != nullptr) {
            for (int32_t i = 0; i < record.list->count; ++i) {
                const PropertyEntry& e = record.list->entries[i];
                result.properties.emplace_back(e.key, e.value);
            }
        }
        api.properties(context, &record, 1);
    };
    if (options.propertiesFirst) exportProperties();

    // The buffer must hold a whole chunk; a parse started by the export
    // uses 4096-byte chunks whatever size is asked for later.
    int32_t chunkSize = options.propertiesFirst ? HL7_READ_SIZE : options.chunkSize;
    // The larger size wins: with the export first, a request for 1000 still gets 4096 bytes and
    // one for 8192 gets 8192.
    if (chunkSize < options.chunkSize) chunkSize = options.chunkSize;
    const size_t bufferSize = chunkSize > 0 ? static_cast<size_t>(chunkSize) : 1;
    std::string buffer(bufferSize, '\0');
    // Bounds the calls at 4194304, so a reader that keeps failing or never reaches 100 cannot hang
    // the test.
    for (int guard = 0; guard < (1 << 22); ++guard) {
        // Both start at marker values: an unchanged count means no chunk was written, and -7 in
        // the results means progress was not set.
        uint32_t count = 0xFFFFFFFFu;
        int32_t progress = -7;
        const int32_t rc = api.nextChunk(context, &buffer[0], &count, &progress, options.chunkSize);
        result.chunkResults.push_back(rc);
        if (rc != READER_OK) continue;  // a failure is reported once; ask again
        if (count == 0xFFFFFFFFu) break;  // nothing left: nothing was written
        result.chunks.emplace_back(buffer.data(), count);
        result.progress.push_back(progress);
        std::string error;
        // Decoding goes on after a bad chunk, but only the first error is kept.
        if (!hostkit::DecodeChunk(reinterpret_cast<const uint8_t*>(buffer.data()), count,
                                  result.chunks.size() - 1, result.records, &error) &&
            result.decodeError.empty()) {
            result.decodeError = error;
        }
        if (progress == 100) break;
    }
    if (!options.propertiesFirst) exportProperties();
    result.charset = api.charset(context, nullptr);
    api.destroy(context);
    // Read only after destroy, so blocks still live here are ones the reader did not give back.
    result.liveAfterDestroy = host.LiveBlocks();
    result.badFrees = host.BadFrees();
    result.hostAllocations = host.Allocations();
    return result;
}

RunResult RunDocument(const std::string& document, const RunOptions& options) {
    return RunDocument(LoadedModule(), document, options);
}

std::string OpenRecord(const std::string& name) { return ElementRecord(1, name); }
std::string CloseRecord(const std::string& name) { return ElementRecord(0, name); }

std::string MarkRecord(uint8_t value) {
    std::string r(1, static_cast<char>(TOKEN_MARK));
    PutU32(r, 6);
    r.push_back(static_cast<char>(value));
    return r;
}

std::string TextRecord(const std::string& text) {
    std::string r(1, static_cast<char>(TOKEN_TEXT));
    // Nine bytes precede the text: kind 1, length 4, count 4. "ab" gives length 11 and count 2.
    PutU32(r, static_cast<uint32_t>(text.size() + 9));
    PutU32(r, static_cast<uint32_t>(text.size()));
    return r + text;
}

std::string CharsetRecord(uint32_t code) {
    std::string r(1, static_cast<char>(TOKEN_CHARSET));
    PutU32(r, 9);
    PutU32(r, code);
    return r;
}

std::string FieldRecords(const std::string& label, const std::string& text) {
    return OpenRecord(label) + MarkRecord(0) + TextRecord(text) + CloseRecord(label);
}

std::string Fixture(const std::string& name) {
    // Binary mode keeps line endings as stored, since the reader must see the exact bytes.
    std::ifstream in(std::string(HL7_FIXTURE_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Joined(const RunResult& result) {
    std::string all;
    for (const auto& c : result.chunks) all += c;
    return all;
}

}  // namespace hl7test
