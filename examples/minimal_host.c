/*
 * minimal_host.c: the smallest complete host of the hl7reader module.
 *
 * Loads the module, reads one HL7 v2 file through it and prints the token
 * records chunk by chunk, the document properties and the character set,
 * then gives every block back. Its last line says how many host blocks are
 * still allocated; a correct run says 0.
 *
 *   minimal_host FILE [MODULE]
 *
 * MODULE is the path of libhl7reader.so / hl7reader.dll; without it the
 * path that the build put into HL7READER_MODULE is used.
 *
 * Build against the installed package, e.g.
 *   cc -std=c11 minimal_host.c $(pkg-config --cflags --libs hl7reader) \
 *      -DHL7READER_MODULE="\"$(pkg-config --variable=module hl7reader)\""
 * or with the CMakeLists.txt beside this file (find_package(hl7reader)).
 */
#include <hl7reader/host_abi.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* Every chunk of a document has one size, fixed by the call that runs the
 * parse: the chunk size of the first ReaderNextChunk, or 4096 when
 * ReaderProperties comes first. Asking for 4096 here makes the buffer right
 * in either order. */
#define CHUNK_SIZE 4096

/* ---- Host allocator ------------------------------------------------------ */
/* The module calls allocate/release with the address of the allocatorState
 * slot of HostServices; this host keeps a pointer to its counter there.
 * Every function the module calls is declared HL7READER_CALL, so the host
 * may be built with any default calling convention. malloc's blocks have
 * the alignment the module needs (HL7_HOST_ALLOCATION_ALIGNMENT). */
typedef struct HostHeap {
    long liveBlocks;
} HostHeap;

static void* HL7READER_CALL HostAllocate(void* allocatorState, uint32_t size)
{
    HostHeap* heap = *(HostHeap**)allocatorState;
    void* block;
    if (size >= HL7_OVERSIZE_REQUEST) /* an overflowed size: refuse it */
        return NULL;
    block = malloc(size ? size : 1);
    if (block)
        heap->liveBlocks++;
    return block;
}

static void HL7READER_CALL HostRelease(void* allocatorState, void* block)
{
    HostHeap* heap = *(HostHeap**)allocatorState;
    if (block) {
        free(block);
        heap->liveBlocks--;
    }
}

/* ---- Host stream ------------------------------------------------------------ */
/* The module passes the HostStream itself to read; the file rides behind. */
typedef struct FileStream {
    HostStream base;
    FILE* file;
} FileStream;

static int32_t HL7READER_CALL FileRead(void* stream, void* buffer, int32_t count)
{
    FileStream* fs = (FileStream*)stream;
    if (count <= 0)
        return 0;
    /* fread fills the whole buffer except at the end of the file, which is
     * what the module relies on: a short read marks the last window. */
    return (int32_t)fread(buffer, 1, (size_t)count, fs->file);
}

/* ---- Loading the module ------------------------------------------------------ */
typedef struct ReaderApi {
    ReaderCreateFn create;
    ReaderDestroyFn destroy;
    ReaderOpenFn open;
    ReaderNextChunkFn nextChunk;
    ReaderPropertiesFn properties;
    ReaderCharsetFn charset;
} ReaderApi;

/* Function pointers travel through void* slots; memcpy keeps that within
 * what C allows. */
static void* ModuleOpen(const char* path)
{
#if defined(_WIN32)
    return (void*)LoadLibraryA(path);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

static Hl7GetReaderInterfaceFn ModuleEntry(void* module)
{
    Hl7GetReaderInterfaceFn entry = NULL;
#if defined(_WIN32)
    FARPROC symbol = GetProcAddress((HMODULE)module, HL7_GET_READER_INTERFACE_NAME);
#else
    void* symbol = dlsym(module, HL7_GET_READER_INTERFACE_NAME);
#endif
    if (symbol)
        memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

static void ModuleClose(void* module)
{
#if defined(_WIN32)
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
}

static const char* ModuleError(void)
{
#if defined(_WIN32)
    return "LoadLibrary failed";
#else
    const char* message = dlerror();
    return message ? message : "dlopen failed";
#endif
}

static int LoadApi(void* module, ReaderApi* api)
{
    void* table[HL7_ENTRY_TABLE_MIN_SLOTS] = {0};
    Hl7GetReaderInterfaceFn entry = ModuleEntry(module);
    if (!entry)
        return 0;
    entry(table);
    memcpy(&api->create, &table[HL7_SLOT_CREATE], sizeof api->create);
    memcpy(&api->destroy, &table[HL7_SLOT_DESTROY], sizeof api->destroy);
    memcpy(&api->open, &table[HL7_SLOT_OPEN], sizeof api->open);
    memcpy(&api->nextChunk, &table[HL7_SLOT_NEXT_CHUNK], sizeof api->nextChunk);
    memcpy(&api->properties, &table[HL7_SLOT_PROPERTIES], sizeof api->properties);
    memcpy(&api->charset, &table[HL7_SLOT_CHARSET], sizeof api->charset);
    return api->create && api->destroy && api->open && api->nextChunk && api->properties &&
           api->charset;
}

/* ---- Token records -------------------------------------------------------- */
static uint32_t ReadU32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Prints the records of one chunk, one line each; 0 when a record is
 * malformed. Unknown kinds are skipped by their length. */
static int PrintRecords(const uint8_t* data, uint32_t size)
{
    uint32_t pos = 0;
    while (pos < size) {
        const uint8_t* record = data + pos;
        uint32_t length, n;
        if (size - pos < HL7_RECORD_HEADER_SIZE)
            return 0;
        length = ReadU32(record + 1);
        if (length < HL7_RECORD_HEADER_SIZE || length > size - pos)
            return 0;
        switch (record[0]) {
        case TOKEN_ELEMENT:
            if (length < HL7_ELEMENT_RECORD_OVERHEAD)
                return 0;
            n = ReadU32(record + 6);
            if (n != length - HL7_ELEMENT_RECORD_OVERHEAD)
                return 0;
            printf("%s %.*s\n", record[5] == HL7_ELEMENT_OPEN ? "open" : "close", (int)n,
                   (const char*)record + HL7_ELEMENT_RECORD_OVERHEAD);
            break;
        case TOKEN_MARK:
            if (length != HL7_MARK_RECORD_SIZE)
                return 0;
            printf("mark %u\n", (unsigned)record[5]);
            break;
        case TOKEN_TEXT:
            if (length < HL7_TEXT_RECORD_OVERHEAD)
                return 0;
            n = ReadU32(record + 5);
            if (n != length - HL7_TEXT_RECORD_OVERHEAD)
                return 0;
            fputs("text ", stdout);
            fwrite(record + HL7_TEXT_RECORD_OVERHEAD, 1, n, stdout); /* raw document bytes */
            fputc('\n', stdout);
            break;
        case TOKEN_CHARSET:
            if (length != HL7_CHARSET_RECORD_SIZE)
                return 0;
            printf("charset %lu\n", (unsigned long)ReadU32(record + 5));
            break;
        default:
            printf("record kind %u, %lu bytes\n", (unsigned)record[0], (unsigned long)length);
            break;
        }
        pos += length;
    }
    return 1;
}

/* ---- One document ---------------------------------------------------------- */
static int ReadDocument(const ReaderApi* api, HostServices* services, FILE* file)
{
    FileStream stream;
    HostPropertiesRecord props;
    uint8_t* buffer;
    ReaderContext* context;
    int32_t created = 0, result, charsetOut, i;
    int ok = 1, warnedNoMem = 0;

    memset(&stream, 0, sizeof stream);
    stream.base.read = FileRead;
    stream.file = file;

    context = api->create(NULL, NULL, &created, services, NULL);
    if (!context) {
        fprintf(stderr, "ReaderCreate: out of memory\n");
        return 0;
    }

    result = api->open(context, NULL, NULL, &stream.base);
    if (result == READER_ERR_NODATA) {
        printf("empty document\n");
    } else if (result != READER_OK) {
        fprintf(stderr, "ReaderOpen: result %d\n", (int)result);
        api->destroy(context);
        return 0;
    }

    /* The token stream. Delivery stores the progress whenever it hands out a
     * chunk, so a progress left at -1 means nothing was left to deliver. */
    buffer = (uint8_t*)malloc(CHUNK_SIZE);
    while (buffer) {
        uint32_t count = 0;
        int32_t progress = -1;
        result = api->nextChunk(context, buffer, &count, &progress, CHUNK_SIZE);
        if (result == READER_ERR_NOMEM && !warnedNoMem) {
            /* Records were lost to a failed chunk allocation; the rest of
             * the stream still follows. */
            fprintf(stderr, "warning: token records lost (out of memory)\n");
            warnedNoMem = 1;
            ok = 0;
            continue;
        }
        if (result != READER_OK) {
            fprintf(stderr, "ReaderNextChunk: result %d\n", (int)result);
            ok = 0;
            break;
        }
        if (progress < 0)
            break;
        printf("chunk %lu bytes, progress %d\n", (unsigned long)count, (int)progress);
        if (!PrintRecords(buffer, count)) {
            fprintf(stderr, "malformed token record\n");
            ok = 0;
            break;
        }
        if (progress == 100)
            break;
    }
    if (!buffer) {
        fprintf(stderr, "out of memory\n");
        ok = 0;
    }
    free(buffer);

    /* The properties: export, print, give the list back. A failed export
     * may still have stored a list, which goes back the same way. */
    memset(&props, 0, sizeof props);
    result = api->properties(context, &props, 0);
    if (result == READER_OK) {
        for (i = 0; i < props.list->count; i++)
            printf("property %s = %s\n", props.list->entries[i].key,
                   props.list->entries[i].value);
    } else if (result == READER_ERR_INVALID) {
        printf("no properties\n");
    } else {
        fprintf(stderr, "ReaderProperties: result %d\n", (int)result);
        ok = 0;
    }
    if (props.list)
        api->properties(context, &props, 1);

    printf("document charset %d\n", (int)api->charset(context, &charsetOut));

    api->destroy(context); /* the chunks and the context go back to the host */
    return ok;
}

int main(int argc, char** argv)
{
    const char* modulePath = NULL;
    HostHeap heap = {0};
    HostServices services;
    ReaderApi api;
    void* module;
    FILE* file;
    int ok;

    if (argc == 3)
        modulePath = argv[2];
#if defined(HL7READER_MODULE)
    else if (argc == 2)
        modulePath = HL7READER_MODULE;
#define MODULE_USAGE "[MODULE]"
#else
#define MODULE_USAGE "MODULE"
#endif
    if (!modulePath) {
        fprintf(stderr, "usage: %s FILE " MODULE_USAGE "\n", argv[0]);
        return 2;
    }

    /* Long texts are split across chunks on whole characters of the
     * locale in force; take the user's. */
    setlocale(LC_CTYPE, "");

    module = ModuleOpen(modulePath);
    if (!module) {
        fprintf(stderr, "%s: %s\n", modulePath, ModuleError());
        return 1;
    }
    memset(&api, 0, sizeof api);
    if (!LoadApi(module, &api)) {
        fprintf(stderr, "%s: no usable %s\n", modulePath, HL7_GET_READER_INTERFACE_NAME);
        ModuleClose(module);
        return 1;
    }

    file = fopen(argv[1], "rb");
    if (!file) {
        perror(argv[1]);
        ModuleClose(module);
        return 1;
    }

    memset(&services, 0, sizeof services);
    services.allocatorState = &heap;
    services.allocate = HostAllocate;
    services.release = HostRelease;

    ok = ReadDocument(&api, &services, file);
    fclose(file);
    ModuleClose(module);

    printf("host blocks in use: %ld\n", heap.liveBlocks);
    return ok && heap.liveBlocks == 0 ? 0 : 1;
}
