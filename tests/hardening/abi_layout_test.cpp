// The host memory layout as this build sees it, printed and checked against
// the documented offsets, and then proven through the module itself: the host
// records here are raw byte arrays with the callbacks stored at the documented
// byte offsets, so the module finds them only if it reads those offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/host_allocator.h"
#include "reader_invariants.h"

namespace {

constexpr bool k32 = sizeof(void*) == 4;

// Documented byte offsets and sizes for 4-byte pointers, and what they become
// with 8-byte pointers.
enum Row {
    kContextSize, kListField, kStateSlot, kAllocateSlot, kFreeSlot, kReadSlot, kListSize, kEntriesField,
    kEntrySize, kValueFlagField, kValueField, kKeyField, kChunkHeaderSize, kDataField, kWritePosField,
    kEndField, kNextField
};

// The actual column is what the compiler reports through sizeof and offsetof, while at32 and at64
// are typed in by hand, so a change to the header shows up as a mismatch instead of moving both
// sides together.
struct LayoutRow {
    Row row;
    const char* what;
    size_t actual;
    size_t at32;
    size_t at64;
};

// The two columns differ by more than a factor of two wherever a record mixes integers and
// pointers. A PropertyEntry starts with two 4-byte fields at 0 and 4, so its pointers sit at 8 and
// 12 (16 bytes in all) with 4-byte pointers, but at 8 and 16 (24 bytes) with 8-byte ones.
const LayoutRow kLayout[] = {
    {kContextSize, "sizeof(ReaderContext)", sizeof(ReaderContext), 36, 72},
    {kListField, "properties record list field", offsetof(HostPropertiesRecord, list), 152, 304},
    {kStateSlot, "HostServices allocator state", offsetof(HostServices, allocatorState), 160, 320},
    {kAllocateSlot, "HostServices allocate", offsetof(HostServices, allocate), 164, 328},
    {kFreeSlot, "HostServices free", offsetof(HostServices, release), 168, 336},
    {kReadSlot, "HostStream read", offsetof(HostStream, read), 36, 72},
    {kListSize, "sizeof(PropertyList)", sizeof(PropertyList), 8, 16},
    {kEntriesField, "PropertyList entries", offsetof(PropertyList, entries), 4, 8},
    {kEntrySize, "sizeof(PropertyEntry)", sizeof(PropertyEntry), 16, 24},
    {kValueFlagField, "PropertyEntry valueFlag", offsetof(PropertyEntry, valueFlag), 4, 4},
    {kValueField, "PropertyEntry value", offsetof(PropertyEntry, value), 8, 8},
    {kKeyField, "PropertyEntry key", offsetof(PropertyEntry, key), 12, 16},
    {kChunkHeaderSize, "sizeof(TokenChunk)", sizeof(TokenChunk), 20, 40},
    {kDataField, "TokenChunk data", offsetof(TokenChunk, data), 4, 8},
    {kWritePosField, "TokenChunk writePos", offsetof(TokenChunk, writePos), 8, 16},
    {kEndField, "TokenChunk end", offsetof(TokenChunk, end), 12, 24},
    {kNextField, "TokenChunk next", offsetof(TokenChunk, next), 16, 32},
};

size_t Documented(const LayoutRow& row) { return k32 ? row.at32 : row.at64; }

// Searches by the row tag, so the order of the table does not matter. A tag without a table row
// yields 0, which looks like a valid offset, so a new enumerator needs its row in kLayout as well.
size_t Documented(Row row) {
    for (const LayoutRow& r : kLayout) {
        if (r.row == row) return Documented(r);
    }
    return 0;
}

TEST(AbiLayout, HeaderMatchesTheDocumentedLayout) {
    std::printf("pointer size %u bytes (%s-bit build)\n", static_cast<unsigned>(sizeof(void*)), k32 ? "32" : "64");
    for (const LayoutRow& row : kLayout) {
        std::printf("  %-32s %4u (documented %u)\n", row.what, static_cast<unsigned>(row.actual),
                    static_cast<unsigned>(Documented(row)));
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every
        // row that moved.
        EXPECT_EQ(row.actual, Documented(row)) << row.what;
    }
}

// ---- Raw host records -------------------------------------------------------

// Offsets used below, from the table (never from the header's constants).
const size_t kStateAt = Documented(kStateSlot);
const size_t kAllocateAt = Documented(kAllocateSlot);
const size_t kFreeAt = Documented(kFreeSlot);
const size_t kReadAt = Documented(kReadSlot);
const size_t kListAt = Documented(kListField);

// The arrays only have to reach past the last slot used: on a 64-bit build the free callback ends
// at byte 344 of 512 and the read callback at byte 80 of 128. Their pointer alignment makes each
// documented slot an aligned pointer. Real memory comes from the tracking allocator, which counts
// blocks for the final checks.
struct RawHost {
    alignas(void*) unsigned char services[512];
    alignas(void*) unsigned char stream[128];
    hostkit::HostAllocator tracking;
    std::vector<uint32_t> sizes;  // every allocation request, in order
    bool badState = false;        // allocate/free got another first argument
    bool badStream = false;       // read got another stream or count
    std::string document;
    size_t position = 0;
};

// The callbacks receive only an address inside the raw records, so they find their RawHost through
// this pointer. It has to be set before the module is first called.
RawHost* gHost = nullptr;

// The expected first argument is the address of the state slot, not the value stored in it. A
// mismatch is only noted in a flag, which the test reads at the end.
void* RawAllocate(void* state, uint32_t size) {
    if (state != gHost->services + kStateAt) gHost->badState = true;
    gHost->sizes.push_back(size);
    HostServices* t = gHost->tracking.Services();
    // The tracking allocator follows the same convention, so it is handed the address of its own
    // allocatorState instead of the raw one that came in.
    return t->allocate(&t->allocatorState, size);
}

void RawFree(void* state, void* block) {
    if (state != gHost->services + kStateAt) gHost->badState = true;
    HostServices* t = gHost->tracking.Services();
    t->release(&t->allocatorState, block);
}

// Hands out the document from position onwards and returns 0 once it is used up. The 58-byte test
// document goes out whole in the first 4096-byte read, and the next read gets 0.
int32_t RawRead(void* stream, void* buffer, int32_t count) {
    if (stream != gHost->stream || count != 4096) gHost->badStream = true;
    const size_t n = std::min(static_cast<size_t>(count), gHost->document.size() - gHost->position);
    std::memcpy(buffer, gHost->document.data() + gHost->position, n);
    gHost->position += n;
    return static_cast<int32_t>(n);
}

// Copying bytes avoids accessing the raw array through a struct type. Callers name T explicitly
// because it fixes how many bytes are written: Put<void*> with nullptr stores a whole null
// pointer.
template <typename T>
void Put(unsigned char* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

template <typename T>
T Get(const unsigned char* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

TEST(AbiLayout, ModuleUsesTheDocumentedOffsets) {
    RawHost host;
    gHost = &host;
    // The fill must come before the callbacks are stored, or it would overwrite them. It also
    // leaves every other byte nonzero, so a callback read from a wrong offset is neither null nor
    // one of the functions below.
    std::memset(host.services, 0xAB, sizeof host.services);
    std::memset(host.stream, 0xAB, sizeof host.stream);
    Put<HostAllocateFn>(host.services, kAllocateAt, &RawAllocate);
    Put<HostFreeFn>(host.services, kFreeAt, &RawFree);
    Put<HostReadFn>(host.stream, kReadAt, &RawRead);
    host.document = "MSH|^~\\&|APP|FAC|||||ADT^A01|C1|P|2.5\rPID|1||42||Doe^Jane\r";

    const hostkit::ReaderApi api = hl7check::LinkedApi();
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.services, nullptr);
    ASSERT_NE(context, nullptr);
    // Exactly one request so far means that sizes[0] can only be the context itself.
    ASSERT_EQ(host.sizes.size(), 1u);
    EXPECT_EQ(host.sizes[0], Documented(kContextSize)) << "context allocation";
    const unsigned char* words = reinterpret_cast<const unsigned char*>(context);
    // The index counts from zero and the message from one: 2 * sizeof(void*) is the third word, at
    // byte 8 or 16.
    EXPECT_EQ(Get<void*>(words, 2 * sizeof(void*)), static_cast<void*>(host.services)) << "context word 3";

    ASSERT_EQ(api.open(context, nullptr, nullptr, host.stream), READER_OK);
    EXPECT_EQ(Get<void*>(words, 6 * sizeof(void*)), static_cast<void*>(host.stream)) << "context word 7";
    // The whole pointer-sized word is compared, so on a 64-bit build its upper four bytes must be
    // zero too.
    EXPECT_EQ(Get<uintptr_t>(words, 7 * sizeof(void*)), 7u) << "context word 8: default code";
    EXPECT_NE(Get<void*>(words, 8 * sizeof(void*)), nullptr) << "context word 9: parser";

    // Chunks: a header of the documented size, then the data block.
    const int32_t chunkSize = 1000;
    std::vector<unsigned char> buffer(chunkSize);
    uint32_t count = 0;
    int32_t progress = 0;
    const size_t before = host.sizes.size();
    ASSERT_EQ(api.nextChunk(context, buffer.data(), &count, &progress, chunkSize), READER_OK);
    ASSERT_GE(host.sizes.size(), before + 2);
    // Requests made since the mark are taken in pairs, header then data, for example 40 and 1000
    // on a 64-bit build. The check above guarantees at least one pair, so the loop cannot pass
    // without comparing anything.
    for (size_t i = before; i + 1 < host.sizes.size(); i += 2) {
        EXPECT_EQ(host.sizes[i], Documented(kChunkHeaderSize)) << "chunk header request " << i;
        EXPECT_EQ(host.sizes[i + 1], static_cast<uint32_t>(chunkSize)) << "chunk data request " << i;
    }
    EXPECT_GT(count, 0u);

    // Properties: the list goes to the documented byte of the host record.
    alignas(void*) unsigned char record[512];
    std::memset(record, 0xCD, sizeof record);
    // Starting from null means that a non-null pointer here later must have been written by the
    // export.
    Put<void*>(record, kListAt, nullptr);
    const size_t listRequest = host.sizes.size();
    ASSERT_EQ(api.properties(context, record, 0), READER_OK);
    // Apart from the list pointer, bytes 304 to 311 on a 64-bit build, the record must still hold
    // the fill pattern. This catches a write that is too wide as well as one in the wrong place.
    for (size_t i = 0; i < sizeof record; ++i) {
        if (i >= kListAt && i < kListAt + sizeof(void*)) continue;
        ASSERT_EQ(record[i], 0xCD) << "the export wrote byte " << i << " of the host record";
    }
    const unsigned char* list = Get<const unsigned char*>(record, kListAt);
    ASSERT_NE(list, nullptr);
    // The two requests right after the mark must be the list record and then its entry array,
    // since both are checked by position below.
    ASSERT_GT(host.sizes.size(), listRequest + 1);
    EXPECT_EQ(host.sizes[listRequest], Documented(kListSize)) << "list record request";
    const int32_t entries = Get<int32_t>(list, 0);
    EXPECT_GE(entries, 1);
    // The size ties the count read from the list to the entry stride: three entries need 72 bytes
    // on a 64-bit build and 48 on a 32-bit one.
    EXPECT_EQ(host.sizes[listRequest + 1], static_cast<uint32_t>(entries) * Documented(kEntrySize))
        << "entry array request";
    const unsigned char* first = Get<const unsigned char*>(list, Documented(kEntriesField));
    ASSERT_NE(first, nullptr);
    const char* key = Get<const char*>(first, Documented(kKeyField));
    const char* value = Get<const char*>(first, Documented(kValueField));
    EXPECT_EQ(Get<uint32_t>(first, 0), 1u);
    EXPECT_EQ(Get<uint32_t>(first, Documented(kValueFlagField)), 1u);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(value, nullptr);
    std::printf("  first property through raw offsets: \"%s\" = \"%s\"\n", key, value);

    ASSERT_EQ(api.properties(context, record, 1), READER_OK);
    EXPECT_EQ(api.destroy(context), READER_OK);
    // The flags are read only after destroy, so the frees made during teardown are covered as
    // well.
    EXPECT_FALSE(host.badState) << "allocate/free were not given the address of byte " << kStateAt;
    EXPECT_FALSE(host.badStream) << "read was not given the stream record and 4096";
    EXPECT_EQ(host.tracking.LiveBlocks(), 0u);
    EXPECT_EQ(host.tracking.BadFrees(), 0u);
    std::printf("%s-bit layout proven through the module: context %u, list field %u, HostServices %u/%u/%u, "
                "HostStream read %u, entries %u, chunk header %u\n",
                k32 ? "32" : "64", static_cast<unsigned>(host.sizes[0]), static_cast<unsigned>(kListAt),
                static_cast<unsigned>(kStateAt), static_cast<unsigned>(kAllocateAt), static_cast<unsigned>(kFreeAt),
                static_cast<unsigned>(kReadAt), static_cast<unsigned>(Documented(kEntrySize)),
                static_cast<unsigned>(Documented(kChunkHeaderSize)));
    // host ends with this scope, so the global must not keep its address.
    gHost = nullptr;
}

}  // namespace
