// The module's boundary with the filter host: hl7GetReaderInterface and the
// six entry points it puts into the host's entry table. The entry points are
// thin: they check their arguments, create or find the parser, run the parse
// once, and turn everything into result codes. The module is built without
// exceptions: every allocation that fails says so by its result, and that
// result is what the entry point reports.
#include "base/heap.h"
#include "base/host_services.h"
#include "hl7reader/host_abi.h"
#include "parser/hl7_parser.h"

namespace hl7 {
namespace {

CHL7Parser* ParserOf(const ReaderContext* context) {
    return static_cast<CHL7Parser*>(context->parser);
}

// The parse runs once, inside the first ReaderNextChunk or ReaderProperties.
void EnsureParsed(CHL7Parser& parser, int32_t chunkSize) {
    if (!parser.IsParsed()) parser.Parse(chunkSize);
}

extern "C" {

ReaderContext* HL7READER_CALL ReaderCreate(void* arg1, void* arg2, int32_t* created, void* services,
                                          void* arg5) {
    if (services == nullptr) return nullptr;
    auto* context = static_cast<ReaderContext*>(CHostServices(services).Allocate(sizeof(ReaderContext)));
    if (context == nullptr) return nullptr;
    *context = ReaderContext{};
    context->createArg1 = arg1;
    context->createArg2 = arg2;
    context->services = services;
    context->createArg5 = arg5;
    if (created != nullptr) *created = 1;
    return context;
}

int32_t HL7READER_CALL ReaderDestroy(ReaderContext* context) {
    if (context == nullptr) return READER_OK;
    HeapDelete(ParserOf(context));  // its writer gives every chunk back
    context->parser = nullptr;
    CHostServices(context->services).Free(context);
    return READER_OK;
}

int32_t HL7READER_CALL ReaderOpen(ReaderContext* context, void* arg2, void* arg3, void* stream) {
    if (context == nullptr || stream == nullptr) return READER_ERR_INVALID;
    context->openArg2 = arg2;
    context->openArg3 = arg3;
    context->stream = stream;
    context->defaultCharset = CHARSET_ASCII;
    // A second open keeps the parser, which goes on with its first stream.
    if (context->parser != nullptr) return READER_OK;

    CHL7Parser* parser = HeapNew<CHL7Parser>(CHostServices(context->services), CHostStream(stream));
    if (parser == nullptr) return READER_ERR_NOMEM;
    const int32_t result = parser->Open();
    if (result == READER_ERR_NOMEM) {
        // Nothing was read yet; a later open starts over.
        HeapDelete(parser);
        return READER_ERR_NOMEM;
    }
    context->parser = parser;
    return result;
}

int32_t HL7READER_CALL ReaderNextChunk(ReaderContext* context, void* buffer, uint32_t* count,
                                       int32_t* progress, int32_t chunkSize) {
    if (context == nullptr || context->parser == nullptr) return READER_ERR_INVALID;
    if (buffer == nullptr || count == nullptr || progress == nullptr) return READER_ERR_INVALID;
    CHL7Parser& parser = *ParserOf(context);
    EnsureParsed(parser, chunkSize);
    // A document cut off by a lack of memory is not passed off as complete:
    // the first request after such a parse fails and delivers nothing, later
    // ones deliver what was rendered.
    if (parser.TakeChunkFailure()) return READER_ERR_NOMEM;
    auto* cursor = static_cast<uint8_t*>(buffer);
    parser.NextChunk(&cursor, count, progress);
    return READER_OK;
}

int32_t HL7READER_CALL ReaderProperties(ReaderContext* context, void* record, int32_t mode) {
    if (context == nullptr || context->parser == nullptr || record == nullptr) return READER_ERR_INVALID;
    CHL7Parser& parser = *ParserOf(context);
    if (mode != 0) {
        // A free request never starts the parse.
        parser.FreeProperties(record);
        return READER_OK;
    }
    EnsureParsed(parser, HL7_READ_SIZE);
    // The same rule as for the chunk requests: the first export after a
    // cut-off parse fails and hands over no list; later exports give what
    // was stored.
    if (parser.TakeExportFailure()) {
        StoreSlot(record, HL7_PROPERTIES_LIST_OFFSET, nullptr);
        return READER_ERR_NOMEM;
    }
    return parser.ExportProperties(record);
}

int32_t HL7READER_CALL ReaderCharset(ReaderContext* context, int32_t* out) {
    if (out != nullptr) *out = 0;
    if (context == nullptr) return CHARSET_UNKNOWN;
    if (const CHL7Parser* parser = ParserOf(context)) return parser->Charset();
    return static_cast<int32_t>(context->defaultCharset);
}

}  // extern "C"

// Fn is the header's type of the slot, so an entry point whose signature or
// calling convention differs from it does not compile.
template <typename Fn>
void* Slot(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

}  // namespace
}  // namespace hl7

extern "C" HL7READER_EXPORT void HL7READER_CALL hl7GetReaderInterface(void** table) {
    using namespace hl7;
    if (table == nullptr) return;
    table[HL7_SLOT_CREATE] = Slot<ReaderCreateFn>(&ReaderCreate);
    table[HL7_SLOT_DESTROY] = Slot<ReaderDestroyFn>(&ReaderDestroy);
    table[HL7_SLOT_OPEN] = Slot<ReaderOpenFn>(&ReaderOpen);
    table[HL7_SLOT_NEXT_CHUNK] = Slot<ReaderNextChunkFn>(&ReaderNextChunk);
    table[HL7_SLOT_PROPERTIES] = Slot<ReaderPropertiesFn>(&ReaderProperties);
    table[HL7_SLOT_CHARSET] = Slot<ReaderCharsetFn>(&ReaderCharset);
}
