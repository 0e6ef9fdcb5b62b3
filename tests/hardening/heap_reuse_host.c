/*
 * heap_reuse_host: the module in a host whose allocator slots call malloc
 * and free (as examples/minimal_host.c), reading one document again and
 * again in one process, as a filter host reads document after document.
 *
 *   hl7_heap_reuse_host MODULE
 *
 * The document is made here: a few thousand copies of one hand-written
 * message, about 20 MB of token stream. Each case reads it three times and
 * counts the minor page faults of the third read (getrusage). When the
 * module's frees at ReaderDestroy let the C heap give its top back to the
 * system, every read faults its whole token stream in again: one fault per
 * page of the stream. A heap that keeps the freed stream for the next
 * document takes almost none; the check allows an eighth of the stream's
 * pages (the module's own small blocks, the stdio buffers).
 *
 * The cases differ in what lies above the token stream when the context is
 * destroyed: nothing (a host that takes only the token stream), or the
 * copies of an exported property list given back just before.
 *
 * The check is about glibc's heap; built against another C library the
 * host says so and exits 77 (skipped). Exit status 0 when every case
 * holds, 1 when one does not, 3 when the module cannot be loaded or a read
 * fails outright.
 */
#include <hl7reader/host_abi.h>

#include "support/memory_stream.h"
#include "support/reader_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#define CHUNK_SIZE 4096
#define PAGE_SIZE_ASSUMED 4096
#define COPIES 12000

/* One message; the %.*s fields get texts of changing lengths, so that the
 * module's property store replaces values of every size and grows through
 * the document as it does on real traffic. */
static const char kMessage[] =
    "MSH|^~\\&|LAB|NORTH|EHR|CENTRAL|202401021200||ORU^R01|MSG%05u|P|2.5\r"
    "PID|1||%u^^^NORTH^MR||DOE%.*s^JANE^Q||19700101|F|||12 MAIN ST^^SPRINGFIELD^IL^62701\r"
    "NK1|1|DOE^JOHN%.*s|SPO\r"
    "OBX|1|NM|WBC^LEUKOCYTES||7.2|10*3/uL|4.0-11.0|N|||F\r"
    "OBX|2|TX|NOTE^COMMENT||%.*s||||||F\r"
    "NTE|1||SPECIMEN %.*s\r";

static const char kFill[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ";

static void* HL7READER_CALL PlainAllocate(void* state, uint32_t size)
{
    (void)state;
    if (size >= HL7_OVERSIZE_REQUEST)
        return NULL;
    return malloc(size ? size : 1);
}

static void HL7READER_CALL PlainRelease(void* state, void* block)
{
    (void)state;
    free(block);
}

static long MinorFaults(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

/* One document through the module; the chunk count, or -1 on a failure. */
static long ReadOnce(const ReaderApi* api, HostServices* services, const char* data, size_t size,
                     int exportProperties, uint8_t* buffer)
{
    MemoryStream stream;
    ReaderContext* context;
    int32_t created = 0;
    long chunks = 0;
    MemoryStreamOver(&stream, data, size);
    context = api->create(NULL, NULL, &created, services, NULL);
    if (!context)
        return -1;
    if (api->open(context, NULL, NULL, &stream.base) != READER_OK) {
        api->destroy(context);
        return -1;
    }
    for (;;) {
        uint32_t count = 0;
        int32_t progress = -1;
        if (api->nextChunk(context, buffer, &count, &progress, CHUNK_SIZE) != READER_OK) {
            api->destroy(context);
            return -1;
        }
        if (progress < 0)
            break;
        chunks++;
        if (progress == 100)
            break;
    }
    if (exportProperties) {
        HostPropertiesRecord record;
        memset(&record, 0, sizeof record);
        if (api->properties(context, &record, 0) != READER_OK || !record.list || record.list->count == 0) {
            api->destroy(context);
            return -1;
        }
        api->properties(context, &record, 1);
    }
    api->destroy(context);
    return chunks;
}

int main(int argc, char** argv)
{
    static const struct {
        const char* name;
        int exportProperties;
    } kCases[] = {
        {"token stream only", 0},
        {"token stream and properties", 1},
    };
    size_t size = 0;
    uint32_t lcg = 12345;
    HostServices services;
    ReaderApi api;
    char why[512];
    uint8_t* buffer;
    char* document;
    size_t i, c;
    int failed = 0;

#if !defined(__GLIBC__)
    (void)argv;
    printf("skipped: the check is about glibc's heap\n");
    return argc == 2 ? 77 : 2;
#endif
    if (argc != 2) {
        fprintf(stderr, "usage: hl7_heap_reuse_host MODULE\n");
        return 2;
    }
    memset(&api, 0, sizeof api);
    if (!LoadReaderApi(argv[1], &api, why, sizeof why)) {
        fprintf(stderr, "heap_reuse_host: %s: %s\n", argv[1], why);
        return 3;
    }
    document = (char*)malloc(64 + (size_t)COPIES * (sizeof kMessage + 4 * sizeof kFill));
    buffer = (uint8_t*)malloc(CHUNK_SIZE);
    if (!document || !buffer) {
        fprintf(stderr, "heap_reuse_host: out of memory for the document\n");
        return 3;
    }
    /* A batch file: the module numbers its messages, so every message
     * stores properties under keys of its own and the store grows to
     * blocks of every size. */
    size += (size_t)sprintf(document, "FHS|^~\\&|LAB|NORTH\rBHS|^~\\&|LAB|NORTH\r");
    for (i = 0; i < COPIES; i++) {
        int n[4], k;
        for (k = 0; k < 4; k++) {
            lcg = lcg * 1103515245u + 12345u;
            n[k] = (int)((lcg >> 16) % (sizeof kFill - 1));
        }
        size += (size_t)sprintf(document + size, kMessage, (unsigned)i, (unsigned)i, n[0], kFill, n[1], kFill,
                                n[2], kFill, n[3], kFill);
    }
    memset(&services, 0, sizeof services);
    services.allocate = PlainAllocate;
    services.release = PlainRelease;

    for (c = 0; c < sizeof kCases / sizeof kCases[0]; c++) {
        long chunks = 0, faults = 0, before;
        int read;
        for (read = 0; read < 3; read++) {
            before = MinorFaults();
            chunks = ReadOnce(&api, &services, document, size, kCases[c].exportProperties, buffer);
            faults = MinorFaults() - before;
            if (chunks < 0) {
                fprintf(stderr, "heap_reuse_host: %s: read %d failed\n", kCases[c].name, read + 1);
                return 3;
            }
        }
        /* The stream's pages, not counting the chunk headers. */
        {
            const long pages = chunks * (CHUNK_SIZE / PAGE_SIZE_ASSUMED);
            const int ok = chunks >= 2000 && faults * 8 < pages;
            printf("%s: %s: third read %ld minor page faults, token stream %ld pages\n", ok ? "ok" : "FAILED",
                   kCases[c].name, faults, pages);
            if (!ok)
                failed = 1;
        }
    }
    free(buffer);
    free(document);
    return failed;
}
