// The reader's boundary as a host meets it: the entry table, the context
// lifecycle, null pointers, and running out of host or ordinary memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hostkit/source_stream.h"
#include "hostkit/host_allocator.h"
#include "support/heap_failure.h"
#include "support/reader_harness.h"

using hl7test::LoadedModule;

namespace {

// MSH-18 follows fourteen empty fields after MSH-3.
const std::string kUnicodeMessage = "MSH|^~\\&|APP" + std::string(15, '|') + "UNICODE\r";

// One context over one in-memory document, destroyed at the end of the test.
class ReaderEntry : public ::testing::Test {
protected:
    void TearDown() override {
        if (context_ != nullptr) api_.destroy(context_);
        EXPECT_EQ(host_.LiveBlocks(), 0u) << "host blocks left after ReaderDestroy";
        EXPECT_EQ(host_.BadFrees(), 0u);
    }

    ReaderContext* Create() {
        int32_t created = 0;
        context_ = api_.create(nullptr, nullptr, &created, host_.Services(), nullptr);
        EXPECT_NE(context_, nullptr);
        EXPECT_EQ(created, 1);
        return context_;
    }

    const hostkit::ReaderApi& api_ = LoadedModule();
    hostkit::HostAllocator host_;
    ReaderContext* context_ = nullptr;
};

TEST_F(ReaderEntry, TableFillsSixSlotsAndLeavesTheRest) {
    void* marker = &host_;
    void* table[16];
    for (auto& slot : table) slot = marker;
    api_.getInterface(table);
    for (int slot : {0, 1, 2, 3, 5, 9}) {
        EXPECT_NE(table[slot], marker) << "slot " << slot;
        EXPECT_NE(table[slot], nullptr) << "slot " << slot;
    }
    for (int slot : {4, 6, 7, 8, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(table[slot], marker) << "slot " << slot;
}

TEST_F(ReaderEntry, ContextHoldsTheDocumentedWords) {
    int32_t created = 0;
    int a1, a2, a5, o2, o3;
    context_ = api_.create(&a1, &a2, &created, host_.Services(), &a5);
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(host_.BlockSize(context_), HL7_READER_CONTEXT_WORDS * sizeof(void*));
    EXPECT_EQ(context_->createArg1, &a1);
    EXPECT_EQ(context_->createArg2, &a2);
    EXPECT_EQ(context_->services, host_.Services());
    EXPECT_EQ(context_->createArg5, &a5);
    EXPECT_EQ(context_->openArg2, nullptr);
    EXPECT_EQ(context_->stream, nullptr);
    EXPECT_EQ(context_->defaultCharset, 0u);
    EXPECT_EQ(context_->parser, nullptr);

    hostkit::SourceStream stream("MSH|^~\\&\r");
    EXPECT_EQ(api_.open(context_, &o2, &o3, stream.Stream()), READER_OK);
    EXPECT_EQ(context_->openArg2, &o2);
    EXPECT_EQ(context_->openArg3, &o3);
    EXPECT_EQ(context_->stream, stream.Stream());
    EXPECT_EQ(context_->defaultCharset, static_cast<uintptr_t>(CHARSET_ASCII));
    EXPECT_NE(context_->parser, nullptr);
}

TEST_F(ReaderEntry, CharsetIsUnknownThenAsciiThenFromTheHeader) {
    Create();
    int32_t out = 99;
    EXPECT_EQ(api_.charset(context_, &out), CHARSET_UNKNOWN);
    EXPECT_EQ(out, 0);

    hostkit::SourceStream stream(kUnicodeMessage);
    ASSERT_EQ(api_.open(context_, nullptr, nullptr, stream.Stream()), READER_OK);
    out = 99;
    EXPECT_EQ(api_.charset(context_, &out), CHARSET_ASCII);
    EXPECT_EQ(out, 0);

    char buffer[4096];
    uint32_t count = 0;
    int32_t progress = 0;
    ASSERT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_OK);
    out = 99;
    EXPECT_EQ(api_.charset(context_, &out), CHARSET_UNICODE);
    EXPECT_EQ(out, 0);
}

TEST_F(ReaderEntry, SecondOpenKeepsReadingTheFirstStream) {
    Create();
    hostkit::SourceStream first("OBX|1\r");
    hostkit::SourceStream second("OBX|2\r");
    ASSERT_EQ(api_.open(context_, nullptr, nullptr, first.Stream()), READER_OK);
    EXPECT_EQ(api_.open(context_, nullptr, nullptr, second.Stream()), READER_OK);
    EXPECT_EQ(second.Reads(), 0);

    char buffer[4096];
    uint32_t count = 0;
    int32_t progress = 0;
    ASSERT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_OK);
    const std::string expected = hl7test::OpenRecord("OBX") + hl7test::FieldRecords("Set ID - OBX", "1") +
                                 hl7test::CloseRecord("OBX");
    EXPECT_EQ(std::string(buffer, count), expected);
    EXPECT_EQ(progress, 100);
}

TEST_F(ReaderEntry, EmptyStreamReportsNoDataThenDeliversNothing) {
    Create();
    hostkit::SourceStream empty("");
    EXPECT_EQ(api_.open(context_, nullptr, nullptr, empty.Stream()), READER_ERR_NODATA);
    hostkit::SourceStream other("OBX|1\r");
    EXPECT_EQ(api_.open(context_, nullptr, nullptr, other.Stream()), READER_OK);
    EXPECT_EQ(other.Reads(), 0);

    char buffer[16] = "untouched";
    uint32_t count = 1234;
    int32_t progress = 55;
    EXPECT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_OK);
    EXPECT_EQ(count, 1234u);
    EXPECT_EQ(progress, 55);
    EXPECT_STREQ(buffer, "untouched");
    HostPropertiesRecord record{};
    EXPECT_EQ(api_.properties(context_, &record, 0), READER_ERR_INVALID);
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
}

TEST_F(ReaderEntry, NullContextAndCallsBeforeOpen) {
    char buffer[8];
    uint32_t count = 0;
    int32_t progress = 0;
    HostPropertiesRecord record{};
    EXPECT_EQ(api_.nextChunk(nullptr, buffer, &count, &progress, 4096), READER_ERR_INVALID);
    EXPECT_EQ(api_.properties(nullptr, &record, 0), READER_ERR_INVALID);
    EXPECT_EQ(api_.destroy(nullptr), READER_OK);
    EXPECT_EQ(api_.charset(nullptr, nullptr), CHARSET_UNKNOWN);
    int32_t out = 5;
    EXPECT_EQ(api_.charset(nullptr, &out), CHARSET_UNKNOWN);
    EXPECT_EQ(out, 0);

    Create();
    EXPECT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_ERR_INVALID);
    EXPECT_EQ(api_.properties(context_, &record, 0), READER_ERR_INVALID);
}

TEST_F(ReaderEntry, NullArgumentsAreRefusedNotFollowed) {
    Create();
    EXPECT_EQ(api_.open(nullptr, nullptr, nullptr, nullptr), READER_ERR_INVALID);
    EXPECT_EQ(api_.open(context_, nullptr, nullptr, nullptr), READER_ERR_INVALID);
    EXPECT_EQ(context_->parser, nullptr);

    hostkit::SourceStream stream("OBX|1\r");
    ASSERT_EQ(api_.open(context_, nullptr, nullptr, stream.Stream()), READER_OK);
    char buffer[4096];
    uint32_t count = 7;
    int32_t progress = 7;
    EXPECT_EQ(api_.nextChunk(context_, nullptr, &count, &progress, 4096), READER_ERR_INVALID);
    EXPECT_EQ(api_.nextChunk(context_, buffer, nullptr, &progress, 4096), READER_ERR_INVALID);
    EXPECT_EQ(api_.nextChunk(context_, buffer, &count, nullptr, 4096), READER_ERR_INVALID);
    EXPECT_EQ(api_.properties(context_, nullptr, 0), READER_ERR_INVALID);
    EXPECT_EQ(api_.properties(context_, nullptr, 1), READER_ERR_INVALID);
    EXPECT_EQ(api_.charset(context_, nullptr), CHARSET_ASCII);
    // None of the refused calls started the parse: the chunk size of the
    // first valid request is the one used. In 64-byte chunks the element
    // open (13), label open (22), mark (6) and text (10) fill 51 bytes and
    // the label close (22) starts the second of two chunks.
    ASSERT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 64), READER_OK);
    EXPECT_EQ(count, 51u);
    EXPECT_EQ(progress, 50);
    ASSERT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 64), READER_OK);
    EXPECT_EQ(count, 35u);
    EXPECT_EQ(progress, 100);
}

TEST_F(ReaderEntry, PropertiesFirstFixesTheChunkSizeAt4096) {
    std::string doc = "MSH|^~\\&|||||||ADT^A01\r";
    for (int i = 0; i < 200; ++i) doc += "OBX|1|TX|||" + std::string(30, 'x') + "\r";
    hl7test::RunOptions options;
    options.propertiesFirst = true;
    options.chunkSize = 256;
    const auto result = hl7test::RunDocument(doc, options);
    EXPECT_EQ(result.propertiesResult, READER_OK);
    ASSERT_GT(result.chunks.size(), 1u);
    // Every chunk but the last was cut from 4096-byte blocks: more than 256
    // bytes each.
    for (size_t i = 0; i + 1 < result.chunks.size(); ++i) EXPECT_GT(result.chunks[i].size(), 256u);
    EXPECT_TRUE(result.decodeError.empty()) << result.decodeError;
}

TEST_F(ReaderEntry, FreeRequestBeforeAnyExportDoesNothing) {
    Create();
    hostkit::SourceStream stream("MSH|^~\\&|||||||ADT^A01\r");
    ASSERT_EQ(api_.open(context_, nullptr, nullptr, stream.Stream()), READER_OK);
    HostPropertiesRecord record{};
    const uint64_t before = host_.Frees();
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
    EXPECT_EQ(host_.Frees(), before);
    EXPECT_EQ(stream.Reads(), 1);  // a free request never starts the parse
}

TEST_F(ReaderEntry, ContextAllocationFailureGivesNull) {
    host_.FailAt(1);
    int32_t created = 0;
    EXPECT_EQ(api_.create(nullptr, nullptr, &created, host_.Services(), nullptr), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(host_.Failures(), 1u);
    EXPECT_EQ(api_.create(nullptr, nullptr, &created, nullptr, nullptr), nullptr);
}

TEST_F(ReaderEntry, ParserAllocationFailureLeavesNoParser) {
    if (!hl7test::HeapFailureSupported()) GTEST_SKIP() << "the module's heap cannot be failed in this build";
    hl7test::WatchModule(reinterpret_cast<const void*>(api_.getInterface));
    Create();
    hostkit::SourceStream stream("OBX|1\r");
    const int64_t live = hl7test::ModuleLiveBlocks();
    // The parser itself, then each of the objects it makes in turn.
    for (uint64_t n = 1; n <= 14; ++n) {
        SCOPED_TRACE("heap allocation " + std::to_string(n));
        hl7test::HeapFailureScope scope;
        hl7test::FailHeapAt(n);
        EXPECT_EQ(api_.open(context_, nullptr, nullptr, stream.Stream()), READER_ERR_NOMEM);
        EXPECT_EQ(hl7test::HeapFailures(), 1u);
        EXPECT_EQ(context_->parser, nullptr);
        EXPECT_EQ(hl7test::ModuleLiveBlocks(), live);
    }
    EXPECT_EQ(stream.Reads(), 0);
    EXPECT_EQ(api_.charset(context_, nullptr), CHARSET_ASCII);
    char buffer[4096];
    uint32_t count = 0;
    int32_t progress = 0;
    EXPECT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_ERR_INVALID);
    // A later open tries again and reads the stream from its start.
    EXPECT_EQ(api_.open(context_, nullptr, nullptr, stream.Stream()), READER_OK);
    ASSERT_EQ(api_.nextChunk(context_, buffer, &count, &progress, 4096), READER_OK);
    EXPECT_EQ(progress, 100);
}

// One document through open, the chunks and an export, chunks first or
// properties first, with a record of what the chunk requests and the exports
// gave.
struct SessionResults {
    int32_t open = -1;
    int32_t firstChunk = -1, firstExport = -1;
    uint32_t firstCount = 0;
    int32_t firstProgress = 0;
    std::string stream;  // what later chunk requests delivered
    int32_t laterExport = -1;
    std::vector<std::string> properties;  // "key=value" of the later export
    uint64_t openAllocations = 0;   // module allocations when open returned
    uint64_t parseAllocations = 0;  // ... when the first request returned
};

SessionResults RunSession(const hostkit::ReaderApi& api, hostkit::HostAllocator& host, const std::string& doc,
                          bool propertiesFirst) {
    SessionResults results;
    hostkit::SourceStream stream(doc);
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    if (context == nullptr) return results;
    results.open = api.open(context, nullptr, nullptr, stream.Stream());
    results.openAllocations = hl7test::HeapAllocations();
    if (results.open == READER_OK) {
        char buffer[4096];
        uint32_t count = 7;
        int32_t progress = 7;
        HostPropertiesRecord record{};
        auto exportOnce = [&] {
            record = HostPropertiesRecord{};
            const int32_t result = api.properties(context, &record, 0);
            if (result == READER_ERR_NOMEM) EXPECT_EQ(record.list, nullptr);
            return result;
        };
        auto collect = [&] {
            results.laterExport = exportOnce();
            if (results.laterExport == READER_OK) {
                for (int32_t i = 0; i < record.list->count; ++i) {
                    results.properties.push_back(std::string(record.list->entries[i].key) + "=" +
                                                 record.list->entries[i].value);
                }
            }
            api.properties(context, &record, 1);
        };
        if (propertiesFirst) {
            results.firstExport = exportOnce();
            api.properties(context, &record, 1);
            results.parseAllocations = hl7test::HeapAllocations();
        }
        results.firstChunk = api.nextChunk(context, buffer, &count, &progress, 4096);
        if (!propertiesFirst) results.parseAllocations = hl7test::HeapAllocations();
        results.firstCount = count;
        results.firstProgress = progress;
        if (results.firstChunk == READER_OK) results.stream.append(buffer, count);
        while (progress != 100) {
            if (api.nextChunk(context, buffer, &count, &progress, 4096) != READER_OK) break;
            results.stream.append(buffer, count);
        }
        if (!propertiesFirst) results.firstExport = exportOnce(), api.properties(context, &record, 1);
        collect();
    }
    api.destroy(context);
    return results;
}

// Every ordinary-heap allocation of open, parse and export, failed in turn,
// chunks first and properties first. A failure in the parse costs the
// properties from there on and is reported once to the chunk requests and
// once to the exports: the first chunk request delivers nothing, the first export hands over no list; the
// later ones deliver the whole token stream and the properties stored before
// the failure. Every host block and every module block goes back.
TEST_F(ReaderEntry, HeapFailureAtEveryPointIsReportedToFirstChunkAndFirstExport) {
    if (!hl7test::HeapFailureSupported()) GTEST_SKIP() << "the module's heap cannot be failed in this build";
    hl7test::WatchModule(reinterpret_cast<const void*>(api_.getInterface));
    const std::string doc = hl7test::Fixture("adt_full.hl7");
    // Where open and the parse end in the count of module allocations; the
    // parse is the same chunks first and properties first (chunks of 4096 bytes either way).
    uint64_t openEnd, parseEnd;
    {
        hostkit::HostAllocator host;
        hl7test::HeapFailureScope scope;
        hl7test::FailHeapAt(0);
        const SessionResults clean = RunSession(api_, host, doc, false);
        openEnd = clean.openAllocations;
        parseEnd = clean.parseAllocations;
    }
    ASSERT_GT(parseEnd, openEnd);
    for (const bool propertiesFirst : {false, true}) {
        hostkit::HostAllocator cleanHost;
        SessionResults clean;
        {
            hl7test::HeapFailureScope scope;
            hl7test::FailHeapAt(0);
            clean = RunSession(api_, cleanHost, doc, propertiesFirst);
        }
        ASSERT_EQ(clean.firstChunk, READER_OK);
        ASSERT_EQ(clean.firstExport, READER_OK);
        ASSERT_GT(clean.properties.size(), 10u);
        const std::string cleanStream = clean.stream;

        uint64_t parsePoints = 0;
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE((propertiesFirst ? "properties first, heap allocation " : "chunks first, heap allocation ") +
                         std::to_string(n));
            hostkit::HostAllocator host;
            const int64_t live = hl7test::ModuleLiveBlocks();
            SessionResults results;
            uint64_t failures;
            {
                hl7test::HeapFailureScope scope;
                hl7test::FailHeapAt(n);
                results = RunSession(api_, host, doc, propertiesFirst);
                failures = hl7test::HeapFailures();
            }
            EXPECT_EQ(host.LiveBlocks(), 0u);
            EXPECT_EQ(host.BadFrees(), 0u);
            EXPECT_EQ(hl7test::ModuleLiveBlocks(), live);
            if (failures == 0) break;
            if (n <= openEnd) {
                EXPECT_EQ(results.open, READER_ERR_NOMEM);
                continue;
            }
            ASSERT_EQ(results.open, READER_OK);
            if (n <= parseEnd) {
                // The parse lost properties: once to each of the two.
                ++parsePoints;
                EXPECT_EQ(results.firstChunk, READER_ERR_NOMEM);
                EXPECT_EQ(results.firstCount, 7u);
                EXPECT_EQ(results.firstProgress, 7);
                EXPECT_EQ(results.firstExport, READER_ERR_NOMEM);
                EXPECT_EQ(results.stream, cleanStream);
                EXPECT_TRUE(results.laterExport == READER_OK || results.laterExport == READER_ERR_INVALID);
                EXPECT_LT(results.properties.size(), clean.properties.size());
                for (const std::string& property : results.properties) {
                    EXPECT_NE(std::find(clean.properties.begin(), clean.properties.end(), property),
                              clean.properties.end())
                        << property;
                }
            } else {
                // The export could not order the keys: that export alone fails.
                EXPECT_EQ(results.firstChunk, READER_OK);
                EXPECT_EQ(results.stream, cleanStream);
                EXPECT_TRUE(results.firstExport == READER_ERR_NOMEM ||
                            results.laterExport == READER_ERR_NOMEM);
            }
        }
        EXPECT_GE(parsePoints, 2u);
    }
}

}  // namespace

namespace {

// A chunk the host could not allocate loses records: the first request after
// the parse says so, later requests deliver what was rendered before it.
TEST(LostRecords, FirstRequestAfterAFailedChunkReportsNoMemory) {
    const auto& api = LoadedModule();
    hostkit::HostAllocator host;
    std::string doc;
    for (int i = 0; i < 20; ++i) doc += "OBX|" + std::to_string(i) + "|TX|||" + std::string(40, 'v') + "\r";
    doc += "PID|||patient\r";
    hostkit::SourceStream stream(doc);
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    ASSERT_EQ(api.open(context, nullptr, nullptr, stream.Stream()), READER_OK);
    // Allocations after the context: header and data of chunk 1, then of
    // chunk 2; the header of the third chunk is refused.
    host.FailAt(5);
    char buffer[256];
    uint32_t count = 77;
    int32_t progress = 77;
    EXPECT_EQ(api.nextChunk(context, buffer, &count, &progress, 256), READER_ERR_NOMEM);
    EXPECT_EQ(host.Failures(), 1u);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(progress, 77);
    int delivered = 0;
    for (;;) {
        ASSERT_EQ(api.nextChunk(context, buffer, &count, &progress, 256), READER_OK);
        std::vector<hostkit::TokenRecord> records;
        std::string error;
        EXPECT_TRUE(hostkit::DecodeChunk(reinterpret_cast<uint8_t*>(buffer), count, 0, records, &error)) << error;
        ++delivered;
        if (progress == 100) break;
    }
    // The two chunks made before the refusal; no chunk was asked for after it.
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(host.Allocations(), 6u);  // the context, two chunks, the refused header
    // The same parse is reported once to the exports too; the next
    // export hands over the properties, complete (they live on the ordinary
    // heap).
    HostPropertiesRecord record{};
    EXPECT_EQ(api.properties(context, &record, 0), READER_ERR_NOMEM);
    EXPECT_EQ(record.list, nullptr);
    EXPECT_EQ(api.properties(context, &record, 0), READER_OK);
    ASSERT_NE(record.list, nullptr);
    EXPECT_STREQ(record.list->entries[0].value, "patient");
    api.properties(context, &record, 1);
    api.destroy(context);
    EXPECT_EQ(host.LiveBlocks(), 0u);
    EXPECT_EQ(host.BadFrees(), 0u);
}

}  // namespace

namespace {

// A host short of memory, as a process under a virtual-memory limit is: a
// request is refused when the live bytes would pass the budget, so the small
// chunk headers may still be had while the data blocks are not.
struct BudgetHost {
    hostkit::HostAllocator tracking;
    HostServices services;
    uint64_t budget;
    uint64_t requests = 0;
    uint64_t firstRefusal = 0;  // request number, 0 while none was refused

    explicit BudgetHost(uint64_t bytes) : budget(bytes) {
        services = *tracking.Services();
        services.allocatorState = this;
        services.allocate = &Allocate;
        services.release = &Release;
    }
    static void* HL7READER_CALL Allocate(void* state, uint32_t size) {
        BudgetHost* self = *static_cast<BudgetHost**>(state);
        ++self->requests;
        if (self->tracking.LiveBytes() + size > self->budget) {
            if (self->firstRefusal == 0) self->firstRefusal = self->requests;
            return nullptr;
        }
        HostServices* t = self->tracking.Services();
        return t->allocate(&t->allocatorState, size);
    }
    static void HL7READER_CALL Release(void* state, void* block) {
        BudgetHost* self = *static_cast<BudgetHost**>(state);
        HostServices* t = self->tracking.Services();
        t->release(&t->allocatorState, block);
    }
};

// 300,000 OBX lines, made as they are read and never held.
constexpr uint64_t kObxLines = 300000;
const std::string kObxLine = "OBX|1|NM|GLU^Glucose||5.5|mmol/L|||||F\r";

int32_t FillObxLines(void*, char* buffer, int32_t count, uint64_t offset) {
    const uint64_t total = kObxLines * kObxLine.size();
    int32_t written = 0;
    while (written < count && offset < total) {
        buffer[written++] = kObxLine[offset % kObxLine.size()];
        ++offset;
    }
    return written;
}

// Once the host has refused a chunk, the parse asks it for nothing more,
// however much of the document is left: a large document under a memory
// limit ends as fast as it would without one. The result codes are those of
// any lost record.
TEST(LostRecords, ARefusedChunkIsNotAskedForAgainForTheRestOfALargeDocument) {
    const auto& api = LoadedModule();
    for (const int32_t chunkSize : {4096, 256}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize));
        // Room for the context and about sixteen chunks of 4096 bytes.
        BudgetHost host(64 * 1024 + 1024);
        hostkit::SourceStream stream(&FillObxLines, nullptr);
        int32_t created = 0;
        ReaderContext* context = api.create(nullptr, nullptr, &created, &host.services, nullptr);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(api.open(context, nullptr, nullptr, stream.Stream()), READER_OK);

        std::vector<char> buffer(static_cast<size_t>(chunkSize));
        uint32_t count = 77;
        int32_t progress = 77;
        EXPECT_EQ(api.nextChunk(context, buffer.data(), &count, &progress, chunkSize), READER_ERR_NOMEM);
        EXPECT_EQ(stream.Served(), kObxLines * kObxLine.size()) << "the whole document is still read";
        ASSERT_NE(host.firstRefusal, 0u);
        // The refused request was the last one: each of the 300,000 lines
        // has 7 fields of 4 records that found no room.
        EXPECT_EQ(host.requests, host.firstRefusal);
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(progress, 77);

        // What was rendered before the refusal follows, in order, to 100:
        // the chunks of an unhindered run of the document's first lines,
        // the last of them perhaps with a few later records in its room.
        std::vector<std::string> chunks;
        for (;;) {
            progress = -1;
            ASSERT_EQ(api.nextChunk(context, buffer.data(), &count, &progress, chunkSize), READER_OK);
            if (progress == -1) break;
            chunks.emplace_back(buffer.data(), count);
            if (progress == 100) break;
        }
        EXPECT_EQ(progress, 100);
        ASSERT_GE(chunks.size(), 2u);
        std::string start;
        for (int i = 0; i < 2000; ++i) start += kObxLine;
        hl7test::RunOptions options;
        options.chunkSize = chunkSize;
        const hl7test::RunResult reference = hl7test::RunDocument(api, start, options);
        ASSERT_GT(reference.chunks.size(), chunks.size());
        for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], reference.chunks[i]) << "chunk " << i;
        const std::string& last = reference.chunks[chunks.size() - 1];
        EXPECT_EQ(chunks.back().substr(0, last.size()), last);
        EXPECT_EQ(host.requests, host.firstRefusal) << "a chunk request allocated";
        api.destroy(context);
        EXPECT_EQ(host.tracking.LiveBlocks(), 0u);
        EXPECT_EQ(host.tracking.BadFrees(), 0u);
    }
}

}  // namespace
