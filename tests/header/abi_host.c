/*
 * A host's use of the public header, compiled by the header matrix in every
 * language mode (C89 to C17, C++98 to C++20, MSVC mode) and under every
 * default calling convention a 32-bit Windows host may choose.
 *
 * The allocation functions are macros here, as a debug heap makes them (MSVC's
 * _CRTDBG_MAP_ALLOC defines free(p) this way), so every member and parameter
 * of the header must stay clear of their names. (No C library header is
 * included: MSVC mode is checked without the Windows SDK.)
 */
#define HL7_DEBUG_HEAP_NO_STDLIB
#include "debug_heap.h"

#include <hl7reader/host_abi.h>

static void* HL7READER_CALL HostAllocate(void* allocatorState, uint32_t size)
{
    (void)allocatorState;
    return malloc(size);
}

static void HL7READER_CALL HostRelease(void* allocatorState, void* block)
{
    (void)allocatorState;
    free(block);
}

static int32_t HL7READER_CALL HostRead(void* stream, void* buffer, int32_t count)
{
    (void)stream;
    (void)buffer;
    (void)count;
    return 0;
}

#ifdef HL7_ABI_HOST_DEFAULT_CONVENTION
/* Declared without HL7READER_CALL: under a default convention other than
 * cdecl this must not convert to the header's function type. */
static void* PlainAllocate(void* allocatorState, uint32_t size)
{
    (void)allocatorState;
    (void)size;
    return NULL;
}
#endif

int ReadOneDocument(Hl7GetReaderInterfaceFn getInterface, HostServices* services,
                    HostStream* stream);

int ReadOneDocument(Hl7GetReaderInterfaceFn getInterface, HostServices* services,
                    HostStream* stream)
{
    void* table[HL7_ENTRY_TABLE_MIN_SLOTS];
    ReaderCreateFn create;
    ReaderOpenFn open;
    ReaderNextChunkFn nextChunk;
    ReaderPropertiesFn properties;
    ReaderCharsetFn charset;
    ReaderDestroyFn destroy;
    ReaderContext* context;
    HostPropertiesRecord record;
    unsigned char chunk[4096];
    uint32_t count = 0;
    int32_t progress = 0, created = 0, code = 0;
    void* block;

    services->allocate = HostAllocate;
    services->release = HostRelease;
#ifdef HL7_ABI_HOST_DEFAULT_CONVENTION
    services->allocate = PlainAllocate;
#endif
    stream->read = HostRead;
    block = services->allocate(&services->allocatorState, 16);
    services->release(&services->allocatorState, block);

    getInterface(table);
    /* Object and function pointers convert through an integer, as on every
     * platform that loads modules with dlsym or GetProcAddress. */
    create = (ReaderCreateFn)(uintptr_t)table[HL7_SLOT_CREATE];
    destroy = (ReaderDestroyFn)(uintptr_t)table[HL7_SLOT_DESTROY];
    open = (ReaderOpenFn)(uintptr_t)table[HL7_SLOT_OPEN];
    nextChunk = (ReaderNextChunkFn)(uintptr_t)table[HL7_SLOT_NEXT_CHUNK];
    properties = (ReaderPropertiesFn)(uintptr_t)table[HL7_SLOT_PROPERTIES];
    charset = (ReaderCharsetFn)(uintptr_t)table[HL7_SLOT_CHARSET];

    context = create(NULL, NULL, &created, services, NULL);
    if (context == NULL)
        return READER_ERR_NOMEM;
    if (open(context, NULL, NULL, stream) == READER_OK) {
        nextChunk(context, chunk, &count, &progress, (int32_t)sizeof chunk);
        record.list = NULL;
        if (properties(context, &record, 0) == READER_OK)
            properties(context, &record, 1);
        code = charset(context, &code);
    }
    destroy(context);
    return code == CHARSET_UNICODE ? 1 : 0;
}
