/*
 * heap_sweep_host: a filter host written in C that makes the C library's
 * heap fail under the module.
 *
 *   hl7_heap_sweep_host MODULE [--corpus DIR] [--corpus-files K] [--corpus-bytes B]
 *                       [--max-deaths D] [DOCUMENT | DIRECTORY]...
 *
 * The program is C, so it brings no C++ runtime: whatever the module needs
 * arrives with dlopen, exactly as in a C host. It links the tests' own
 * malloc, calloc, realloc, free and aligned forms (tests/support/
 * heap_interposer.c, C as well); while an entry point runs they count every
 * call the module makes (and whatever it pulls in on its behalf) and refuse
 * the ones a case names (the host's allocator, stream and bookkeeping call
 * the C library's own functions and are never counted):
 *   - every request made during one kind of entry point call (the open, the
 *     call that runs the parse, a later chunk, an export, a free request,
 *     the character set, the destroy), and every request of the session;
 *   - every request from the N-th on, for each N;
 *   - only the N-th, for each N;
 * where N counts the module's requests over the whole session of a document,
 * up to the number a session without failures makes. Each document is swept
 * with the chunks asked for first and with the properties asked for first,
 * at chunk sizes 4096 and 64. The documents are the ones named, an empty one,
 * and K corpus files of at most B bytes (6 and 12288 unless given), spread
 * over the sorted corpus.
 *
 * Every session must end cleanly:
 *   - every result is a documented code (READER_OK, READER_ERR_NOMEM,
 *     READER_ERR_NODATA, READER_ERR_INVALID; a null context from
 *     ReaderCreate), and READER_ERR_NOMEM comes only from a call in which a
 *     request was refused, or as the next item says;
 *   - a parse in which a request was refused is reported once to the chunk
 *     requests and once to the exports:
 *     the first ReaderNextChunk returns READER_ERR_NOMEM and delivers nothing,
 *     the first export returns READER_ERR_NOMEM; later calls deliver a prefix
 *     of the stream a clean session delivers and a well-formed list (when
 *     the export runs the parse, a refusal in it may have hit the export
 *     alone: then it reports READER_ERR_NOMEM and the chunks that follow are
 *     the complete stream, or the first chunk request reports the cut-off
 *     parse);
 *   - without a refusal in the parse, chunks, properties and character set
 *     are those of the clean session, byte for byte;
 *   - a ReaderOpen that returned READER_ERR_NOMEM left no parser and read
 *     nothing; the next ReaderOpen starts the document from its beginning;
 *   - chunk records are well framed, progress rises to 100, nothing is
 *     written past the chunk, a free request gives back exactly what its
 *     export allocated;
 *   - after ReaderDestroy no host block is left and the module has freed
 *     every heap block it took.
 *
 * Each case runs on a thread of its own, so whatever a runtime sets up per
 * thread on first use (and may abort on when the heap is empty) is set up
 * under the case's failures, as on a host's worker thread. The sweep runs
 * in a child process: a child that aborts or crashes is reported with the
 * case it was running, and a new child resumes after that case (after D
 * dead children, 40 unless --max-deaths says otherwise, the sweep stops).
 *
 * Exit status: 0 when every case passed, 1 otherwise, 2 on a usage error.
 */
#define _GNU_SOURCE
#include <hl7reader/host_abi.h>

#include "support/heap_interposer.h"
#include "support/memory_stream.h"
#include "support/reader_api.h"

#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* ---- The C library's heap, counted and refused ------------------------------ */
/* The interposed heap (tests/support/heap_interposer.c) watches every call
 * while an entry point runs. The host's own memory comes from the C
 * library's functions themselves, which it never sees. */
extern void* __libc_malloc(size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);

/* The kinds of entry point call a session makes, in the order it makes them. */
typedef enum CallKind {
    CALL_CREATE,
    CALL_CHARSET_BEFORE_OPEN,
    CALL_OPEN,
    CALL_PARSE, /* the first ReaderNextChunk or export: it runs the parse */
    CALL_CHUNK,
    CALL_EXPORT,
    CALL_FREE_REQUEST,
    CALL_CHARSET,
    CALL_DESTROY,
    CALL_KINDS
} CallKind;

static const char* const kCallNames[CALL_KINDS] = {
    "ReaderCreate", "ReaderCharset before ReaderOpen", "ReaderOpen", "the call that runs the parse",
    "a later ReaderNextChunk", "a later export", "a free request", "ReaderCharset", "ReaderDestroy"};

typedef enum FailMode {
    FAIL_NONE,
    FAIL_KIND, /* every request during calls of one kind */
    FAIL_FROM, /* every request from the N-th on */
    FAIL_AT    /* the N-th request only */
} FailMode;

/* One case runs at a time, on one thread; the main thread only waits for it. */
static struct Heap {
    CallKind call; /* the kind of the entry point call running */
    FailMode mode;
    CallKind failKind;
} g_heap;

/* Arms the heap for a case; the request counters start from zero. */
static void ArmHeap(FailMode mode, CallKind failKind, uint64_t n)
{
    g_heap.mode = mode;
    g_heap.failKind = failKind;
    if (mode == FAIL_FROM)
        hl7_heap_fail_from(n);
    else
        hl7_heap_fail_at(mode == FAIL_AT ? n : 0);
}

/* ---- Output ------------------------------------------------------------------- */
/* What a case found, in one line, or nothing while it holds. */
typedef struct Verdict {
    char why[480];
} Verdict;

static void Fail(Verdict* v, const char* format, ...)
{
    va_list args;
    if (v->why[0])
        return; /* the first broken rule is the one worth reading */
    va_start(args, format);
    vsnprintf(v->why, sizeof v->why, format, args);
    va_end(args);
}

/* ---- Host allocator ------------------------------------------------------------- */
/* Blocks carry a header with a mark, so a free of a block this host never
 * gave out, or a second free, is seen. The host's memory never comes from
 * the counted heap above. */
#define HOST_MARK 0x484F5354u
typedef union HostBlock {
    struct {
        uint32_t mark;
        uint32_t size;
    } h;
    max_align_t align;
} HostBlock;

typedef struct HostHeap {
    long live;
    long badFrees;
    long oddRequests; /* 0 bytes, or the oversize request */
} HostHeap;

static void* HL7READER_CALL HostAllocate(void* allocatorState, uint32_t size)
{
    HostHeap* heap = *(HostHeap**)allocatorState;
    HostBlock* block;
    if (size == 0 || size >= HL7_OVERSIZE_REQUEST) {
        heap->oddRequests++;
        return NULL;
    }
    block = __libc_malloc(sizeof(HostBlock) + size);
    if (!block)
        return NULL;
    block->h.mark = HOST_MARK;
    block->h.size = size;
    heap->live++;
    return block + 1;
}

static void HL7READER_CALL HostFree(void* allocatorState, void* p)
{
    HostHeap* heap = *(HostHeap**)allocatorState;
    HostBlock* block = (HostBlock*)p - 1;
    if (!p || block->h.mark != HOST_MARK) {
        heap->badFrees++;
        return;
    }
    block->h.mark = 0;
    heap->live--;
    __libc_free(block);
}

/* The only place that names the allocator's fields. */
static void SetUpServices(HostServices* services, HostHeap* heap)
{
    memset(services, 0, sizeof *services);
    services->allocatorState = heap;
    services->allocate = HostAllocate;
    services->release = HostFree;
}

/* ---- Module ----------------------------------------------------------------------- */
static ReaderApi g_api;

static int LoadModule(const char* path, Verdict* v)
{
    char why[512];
    if (!LoadReaderApi(path, &g_api, why, sizeof why)) {
        Fail(v, "%s", why);
        return 0;
    }
    return 1;
}

/* ---- Growing byte buffers (host side, outside entry point calls) ------------------ */
typedef struct Bytes {
    char* data;
    size_t size;
    size_t capacity;
} Bytes;

static void Append(Bytes* b, const void* data, size_t size)
{
    if (b->size + size > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 256;
        while (capacity < b->size + size)
            capacity *= 2;
        b->data = __libc_realloc(b->data, capacity);
        if (!b->data) {
            fputs("heap_sweep_host: out of memory\n", stderr);
            _exit(3);
        }
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

static void Release(Bytes* b)
{
    __libc_free(b->data);
    memset(b, 0, sizeof *b);
}

/* ---- One session ------------------------------------------------------------------- */
typedef struct Document {
    const char* name;
    const char* data;
    size_t size;
} Document;

typedef struct Config {
    int propertiesFirst;
    int32_t chunkSize;
} Config;

/* What a session delivered, and the heap calls per kind of entry point. */
typedef struct Session {
    int32_t openResult;
    int32_t exportResult[2];
    Bytes stream;     /* every delivered chunk, back to back */
    long chunks;
    Bytes properties; /* key NUL value NUL ..., of the first complete export */
    int32_t charset;
    int parsed;       /* the call that runs the parse has been made */
    int parseRefused; /* a request was refused in it */
    int parseFailed;  /* ... in the parse itself: the document is cut off */
    uint64_t requests;
    uint64_t refusals;
    uint64_t requestsIn[CALL_KINDS];
    uint64_t refusalsIn[CALL_KINDS];
} Session;

static void Enter(CallKind call)
{
    g_heap.call = call;
    hl7_heap_refuse_all(g_heap.mode == FAIL_KIND && call == g_heap.failKind);
    hl7_heap_watch_all(1);
}

/* Ends an entry point call; returns the requests refused during it. */
static uint64_t Leave(Session* s, uint64_t requestsBefore, uint64_t refusalsBefore)
{
    uint64_t refused;
    hl7_heap_watch_all(0);
    hl7_heap_refuse_all(0);
    refused = hl7_heap_refusals() - refusalsBefore;
    s->requestsIn[g_heap.call] += hl7_heap_requests() - requestsBefore;
    s->refusalsIn[g_heap.call] += refused;
    return refused;
}

/* Runs one entry point call of the given kind; `refused` gets the requests
 * refused during it. */
#define CALL(session, kind, refused, expression)                        \
    do {                                                                \
        uint64_t requestsBefore_ = hl7_heap_requests();                 \
        uint64_t refusalsBefore_ = hl7_heap_refusals();                 \
        Enter(kind);                                                    \
        expression;                                                     \
        (refused) = Leave((session), requestsBefore_, refusalsBefore_); \
    } while (0)

static const char* ResultName(int32_t r)
{
    switch (r) {
    case READER_OK: return "READER_OK";
    case READER_ERR_NOMEM: return "READER_ERR_NOMEM";
    case READER_ERR_NODATA: return "READER_ERR_NODATA";
    case READER_ERR_INVALID: return "READER_ERR_INVALID";
    default: return "an undocumented code";
    }
}

static int KnownCharset(int32_t code)
{
    return code == CHARSET_UNKNOWN || code == CHARSET_ASCII || (code >= CHARSET_8859_1 && code <= CHARSET_8859_9) ||
           code == CHARSET_UNICODE;
}

static uint32_t ReadU32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The record kinds: fixed length, or overhead plus the byte count at
 * countAt. */
static const struct RecordShape {
    uint8_t kind;
    uint32_t fixedLength;
    uint32_t overhead;
    uint32_t countAt;
} kShapes[] = {
    {TOKEN_TEXT, 0, HL7_TEXT_RECORD_OVERHEAD, HL7_RECORD_HEADER_SIZE},
    {TOKEN_MARK, HL7_MARK_RECORD_SIZE, 0, 0},
    {TOKEN_CHARSET, HL7_CHARSET_RECORD_SIZE, 0, 0},
    {TOKEN_ELEMENT, 0, HL7_ELEMENT_RECORD_OVERHEAD, HL7_RECORD_HEADER_SIZE + 1},
};

static int WellFormed(const uint8_t* r, uint32_t length)
{
    size_t i;
    for (i = 0; i < sizeof kShapes / sizeof kShapes[0]; i++) {
        const struct RecordShape* shape = &kShapes[i];
        if (r[0] != shape->kind)
            continue;
        if (shape->fixedLength)
            return length == shape->fixedLength &&
                   (r[0] != TOKEN_CHARSET || KnownCharset((int32_t)ReadU32(r + HL7_RECORD_HEADER_SIZE)));
        return length >= shape->overhead && ReadU32(r + shape->countAt) == length - shape->overhead &&
               (r[0] != TOKEN_ELEMENT || r[HL7_RECORD_HEADER_SIZE] <= HL7_ELEMENT_OPEN);
    }
    return 0; /* no other kind is ever written */
}

/* 1 when the chunk is a run of well-formed records ending at its end. */
static int WellFramed(const uint8_t* data, uint32_t size)
{
    uint32_t pos = 0, length;
    for (; pos < size; pos += length) {
        if (size - pos < HL7_RECORD_HEADER_SIZE)
            return 0;
        length = ReadU32(data + pos + 1);
        if (length < HL7_RECORD_HEADER_SIZE || length > size - pos || !WellFormed(data + pos, length))
            return 0;
    }
    return 1;
}

#define GUARD_BYTES 64
#define BUFFER_FILL 0xCD
#define COUNT_UNSET 0xA5A5A5A5u
#define MAX_CHUNK_CALLS 1000000L

/* Pulls every chunk. `reference` is the clean session (null for the clean
 * session itself). */
static void Chunks(ReaderContext* ctx, const Config* cfg, const Session* reference, Session* s, Verdict* v)
{
    const uint32_t used = cfg->propertiesFirst ? HL7_READ_SIZE : (uint32_t)cfg->chunkSize;
    const size_t bufferSize = (used > HL7_READ_SIZE ? used : HL7_READ_SIZE) + GUARD_BYTES;
    uint8_t* buffer = __libc_malloc(bufferSize);
    int32_t lastProgress = 0;
    int nomemSeen = 0;
    long call;
    if (!buffer)
        _exit(3);
    for (call = 0; call < MAX_CHUNK_CALLS; call++) {
        const CallKind kind = s->parsed ? CALL_CHUNK : CALL_PARSE;
        uint32_t count = COUNT_UNSET;
        int32_t progress = -1, r;
        uint64_t refused;
        size_t i;
        memset(buffer, BUFFER_FILL, bufferSize);
        CALL(s, kind, refused, r = g_api.nextChunk(ctx, buffer, &count, &progress, cfg->chunkSize));
        if (kind == CALL_PARSE) {
            /* Beyond the parse, a chunk request only copies. */
            s->parsed = 1;
            s->parseRefused = s->parseFailed = refused != 0;
        } else if (call == 0 && s->parseRefused && r == READER_ERR_NOMEM) {
            /* The export that ran the parse lost a request: the first chunk
             * request says the parse was cut off, so that export had to say so too. */
            s->parseFailed = 1;
            if (s->exportResult[0] != READER_ERR_NOMEM)
                Fail(v, "the first ReaderNextChunk reported a cut-off parse, but the export that ran it returned %s",
                     ResultName(s->exportResult[0]));
        }
        for (i = used; i < bufferSize; i++)
            if (buffer[i] != BUFFER_FILL) {
                Fail(v, "ReaderNextChunk wrote past the %u-byte chunk", used);
                break;
            }
        if (r != READER_OK && r != READER_ERR_NOMEM) {
            Fail(v, "ReaderNextChunk returned %d (%s)", r, ResultName(r));
            break;
        }
        if (r == READER_ERR_NOMEM) {
            if (count != COUNT_UNSET || progress != -1 || buffer[0] != BUFFER_FILL)
                Fail(v, "ReaderNextChunk returned READER_ERR_NOMEM and delivered something (count %u, progress %d)",
                     count, progress);
            if (call == 0 && !s->parseRefused && !refused)
                Fail(v, "the first ReaderNextChunk returned READER_ERR_NOMEM though no request was refused in the parse or in it");
            if (call > 0 && !refused)
                Fail(v, "ReaderNextChunk returned READER_ERR_NOMEM again (call %ld) with no request refused in it", call + 1);
            nomemSeen = 1;
            continue;
        }
        if (call == 0 && s->parseFailed) {
            Fail(v, "the first ReaderNextChunk returned READER_OK after a heap failure in the parse (count %u, progress %d)",
                 count == COUNT_UNSET ? 0 : count, progress);
        }
        if (progress == -1) {
            if (count != COUNT_UNSET)
                Fail(v, "ReaderNextChunk wrote a count but no progress");
            break;
        }
        if (count > used) {
            Fail(v, "ReaderNextChunk delivered %u bytes in a %u-byte chunk", count, used);
            break;
        }
        if (progress < 1 || progress > 100 || progress < lastProgress)
            Fail(v, "progress %d after %d", progress, lastProgress);
        if (!WellFramed(buffer, count))
            Fail(v, "chunk %ld is not a run of whole records", s->chunks + 1);
        Append(&s->stream, buffer, count);
        s->chunks++;
        lastProgress = progress;
        if (progress == 100) {
            /* One more call finds nothing left and writes nothing. */
            count = COUNT_UNSET;
            progress = -1;
            CALL(s, CALL_CHUNK, refused, r = g_api.nextChunk(ctx, buffer, &count, &progress, cfg->chunkSize));
            if (r != READER_OK || count != COUNT_UNSET || progress != -1)
                Fail(v, "ReaderNextChunk after progress 100 returned %s, count %u, progress %d", ResultName(r), count,
                     progress);
            break;
        }
    }
    if (call == MAX_CHUNK_CALLS)
        Fail(v, "ReaderNextChunk did not reach progress 100 in %ld calls", MAX_CHUNK_CALLS);
    __libc_free(buffer);

    if (!reference)
        return;
    if (!s->parseFailed && !nomemSeen) {
        if (s->chunks != reference->chunks || s->stream.size != reference->stream.size ||
            memcmp(s->stream.data, reference->stream.data, s->stream.size) != 0)
            Fail(v, "with no refusal in the parse the chunks differ from a clean session (%ld chunks, %lu bytes; clean %ld, %lu)",
                 s->chunks, (unsigned long)s->stream.size, reference->chunks, (unsigned long)reference->stream.size);
    } else if (s->stream.size > reference->stream.size ||
               (s->stream.size && memcmp(s->stream.data, reference->stream.data, s->stream.size) != 0)) {
        Fail(v, "after a heap failure the delivered stream (%lu bytes) is not a prefix of the clean stream (%lu bytes)",
             (unsigned long)s->stream.size, (unsigned long)reference->stream.size);
    }
}

/* Checks an exported list and writes it as key NUL value NUL ... */
static void ReadList(const PropertyList* list, Bytes* out, Verdict* v)
{
    int32_t i;
    if (list->count <= 0 || !list->entries) {
        Fail(v, "READER_OK with a list of %d entries", list->count);
        return;
    }
    for (i = 0; i < list->count; i++) {
        const PropertyEntry* e = &list->entries[i];
        if (e->entryFlag != 1 || e->valueFlag != 1 || !e->key || !e->value) {
            Fail(v, "entry %d is not filled", i);
            return;
        }
        if (i > 0 && strcmp(list->entries[i - 1].key, e->key) >= 0) {
            Fail(v, "keys out of order at entry %d: \"%s\" then \"%s\"", i, list->entries[i - 1].key, e->key);
            return;
        }
        Append(out, e->key, strlen(e->key) + 1);
        Append(out, e->value, strlen(e->value) + 1);
    }
}

/* The host blocks of an exported list. */
static long ListBlocks(const PropertyList* list)
{
    long blocks = 1;
    int32_t i;
    if (!list->entries)
        return blocks;
    blocks++;
    for (i = 0; i < list->count; i++)
        blocks += (list->entries[i].key != NULL) + (list->entries[i].value != NULL && list->entries[i].valueFlag == 1);
    return blocks;
}

static void Export(ReaderContext* ctx, HostHeap* host, int index, const Session* reference, Session* s, Verdict* v)
{
    HostPropertiesRecord record;
    const CallKind kind = s->parsed ? CALL_EXPORT : CALL_PARSE;
    Bytes list = {0};
    uint64_t refused;
    int32_t r;
    memset(&record, 0, sizeof record);
    CALL(s, kind, refused, r = g_api.properties(ctx, &record, 0));
    if (kind == CALL_PARSE) {
        /* The call parses, then exports: a refusal may have hit either. If
         * it hit the parse, the first chunk request tells (above); until then this
         * export must report the failure or hand over the complete list. */
        s->parsed = 1;
        s->parseRefused = refused != 0;
    }
    s->exportResult[index] = r;
    if (r == READER_OK && record.list)
        ReadList(record.list, &list, v);
    else if (r == READER_OK)
        Fail(v, "export %d returned READER_OK and stored no list", index + 1);
    else if (r == READER_ERR_INVALID && record.list && (record.list->count != 0 || record.list->entries))
        Fail(v, "export %d returned READER_ERR_INVALID with %d entries", index + 1, record.list->count);
    else if (r != READER_ERR_NOMEM && r != READER_ERR_INVALID)
        Fail(v, "export %d returned %d (%s)", index + 1, r, ResultName(r));

    if (r == READER_ERR_NOMEM && !refused && !(index == 0 && s->parseFailed))
        Fail(v, "export %d returned READER_ERR_NOMEM with no request refused in it or in the parse", index + 1);
    if (index == 0 && s->parseFailed && r != READER_ERR_NOMEM)
        Fail(v, "the first export returned %s after a heap failure in the parse", ResultName(r));
    if (reference && r != READER_ERR_NOMEM) {
        if (!s->parseFailed) {
            if (r != reference->exportResult[0] || list.size != reference->properties.size ||
                memcmp(list.data, reference->properties.data, list.size) != 0)
                Fail(v, "export %d (%s, %lu bytes of keys and values) differs from a clean session (%s, %lu bytes)",
                     index + 1, ResultName(r), (unsigned long)list.size, ResultName(reference->exportResult[0]),
                     (unsigned long)reference->properties.size);
        }
    }
    if (r == READER_OK && !s->properties.size)
        Append(&s->properties, list.data, list.size);
    Release(&list);

    if (record.list) {
        /* The free request gives back exactly the blocks of the list (what a
         * host would free itself: the list, the entries, every key and value
         * present); a second one gives back nothing. */
        const long liveBefore = host->live, blocks = ListBlocks(record.list);
        long liveAfterFirst;
        int32_t r1, r2;
        CALL(s, CALL_FREE_REQUEST, refused, r1 = g_api.properties(ctx, &record, 1));
        liveAfterFirst = host->live;
        CALL(s, CALL_FREE_REQUEST, refused, r2 = g_api.properties(ctx, &record, 1));
        if (r1 != READER_OK || r2 != READER_OK)
            Fail(v, "free requests returned %s and %s", ResultName(r1), ResultName(r2));
        if (liveBefore - liveAfterFirst != blocks || host->live != liveAfterFirst)
            Fail(v, "export %d (%s) stored a list of %ld host blocks; its free request gave back %ld, a second one %ld",
                 index + 1, ResultName(r), blocks, liveBefore - liveAfterFirst, liveAfterFirst - host->live);
    }
}

/* Requests to a context whose ReaderOpen kept no parser. */
static void NoParserRequests(ReaderContext* ctx, Session* s, Verdict* v)
{
    char buffer[64];
    uint32_t count = COUNT_UNSET;
    int32_t progress = -1, r1, r2, charset, out = -1;
    uint64_t refused;
    HostPropertiesRecord record;
    memset(&record, 0, sizeof record);
    CALL(s, CALL_CHUNK, refused, r1 = g_api.nextChunk(ctx, buffer, &count, &progress, (int32_t)sizeof buffer));
    CALL(s, CALL_EXPORT, refused, r2 = g_api.properties(ctx, &record, 0));
    CALL(s, CALL_CHARSET, refused, charset = g_api.charset(ctx, &out));
    (void)refused;
    if (r1 != READER_ERR_INVALID || r2 != READER_ERR_INVALID || record.list || count != COUNT_UNSET || progress != -1)
        Fail(v, "with no parser ReaderNextChunk returned %s and the export %s%s", ResultName(r1), ResultName(r2),
             record.list ? " with a list" : "");
    if (charset != CHARSET_ASCII || out != 0)
        Fail(v, "with no parser ReaderCharset returned %d (out %d)", charset, out);
}

static void RunSession(const Document* doc, const Config* cfg, const Session* reference, Session* s, Verdict* v)
{
    HostHeap host = {0, 0, 0};
    HostServices services;
    MemoryStream stream;
    ReaderContext* ctx;
    int32_t created = 0, charset, out = -1, r;
    uint64_t refused;
    int attempt;
    const int64_t liveBefore = hl7_heap_live_blocks();
    int64_t live;
    static char arg1, arg2, arg5;

    SetUpServices(&services, &host);
    MemoryStreamOver(&stream, doc->data, doc->size);

    CALL(s, CALL_CREATE, refused, ctx = g_api.create(&arg1, &arg2, &created, &services, &arg5));
    if (!ctx) {
        if (!refused)
            Fail(v, "ReaderCreate returned null with no request refused");
        if (created != 0)
            Fail(v, "ReaderCreate returned null and stored %d through created", created);
        goto end;
    }
    if (created != 1)
        Fail(v, "ReaderCreate stored %d through created", created);

    CALL(s, CALL_CHARSET_BEFORE_OPEN, refused, charset = g_api.charset(ctx, &out));
    if (charset != CHARSET_UNKNOWN || out != 0)
        Fail(v, "ReaderCharset before ReaderOpen returned %d (out %d)", charset, out);

    for (attempt = 0; attempt < 2; attempt++) {
        const size_t readsBefore = (size_t)stream.reads;
        CALL(s, CALL_OPEN, refused, r = g_api.open(ctx, NULL, NULL, &stream.base));
        s->openResult = r;
        if (r == READER_ERR_NOMEM) {
            if (!refused)
                Fail(v, "ReaderOpen returned READER_ERR_NOMEM with no request refused");
            if (ctx->parser)
                Fail(v, "ReaderOpen returned READER_ERR_NOMEM and kept a parser");
            if ((size_t)stream.reads != readsBefore)
                Fail(v, "ReaderOpen returned READER_ERR_NOMEM after reading the stream");
            NoParserRequests(ctx, s, v);
            continue; /* the host tries once more */
        }
        if (r != (doc->size ? READER_OK : READER_ERR_NODATA))
            Fail(v, "ReaderOpen returned %d (%s)", r, ResultName(r));
        if (r == READER_ERR_NODATA)
            s->parsed = 1; /* an empty document has no parse */
        break;
    }
    if (s->openResult != READER_ERR_NOMEM) {
        if (cfg->propertiesFirst) {
            Export(ctx, &host, 0, reference, s, v);
            Chunks(ctx, cfg, reference, s, v);
        } else {
            Chunks(ctx, cfg, reference, s, v);
            Export(ctx, &host, 0, reference, s, v);
        }
        Export(ctx, &host, 1, reference, s, v);
        CALL(s, CALL_CHARSET, refused, charset = g_api.charset(ctx, &out));
        s->charset = charset;
        if (!KnownCharset(charset) || out != 0)
            Fail(v, "ReaderCharset returned %d (out %d)", charset, out);
        else if (reference && !s->parseFailed && charset != reference->charset)
            Fail(v, "ReaderCharset returned %d, a clean session %d", charset, reference->charset);
    }

    CALL(s, CALL_DESTROY, refused, r = g_api.destroy(ctx));
    if (r != READER_OK)
        Fail(v, "ReaderDestroy returned %d (%s)", r, ResultName(r));
end:
    s->requests = hl7_heap_requests();
    s->refusals = hl7_heap_refusals();
    if (host.live != 0)
        Fail(v, "%ld host blocks left after ReaderDestroy", host.live);
    if (host.badFrees != 0)
        Fail(v, "%ld frees of blocks the host never gave out (or gave back twice)", host.badFrees);
    if (host.oddRequests != 0)
        Fail(v, "%ld host requests for 0 bytes or the oversize size", host.oddRequests);
    live = hl7_heap_live_blocks();
    if (live < 0 || liveBefore < 0)
        Fail(v, "the module held more heap blocks than the interposed heap can follow");
    else if (live != liveBefore)
        Fail(v, "the module's heap calls do not balance: %lld blocks more taken than freed",
             (long long)(live - liveBefore));
}

static void ClearSession(Session* s)
{
    Release(&s->stream);
    Release(&s->properties);
    memset(s, 0, sizeof *s);
    s->openResult = s->exportResult[0] = s->exportResult[1] = s->charset = -1;
}

/* ---- Cases ----------------------------------------------------------------------- */
typedef struct Case {
    const Document* doc;
    const Config* cfg;
    FailMode mode;
    CallKind failKind;
    uint64_t n;
    const Session* reference;
    Session session;
    Verdict verdict;
} Case;

static void* CaseThread(void* arg)
{
    Case* c = arg;
    ArmHeap(c->mode, c->failKind, c->n);
    RunSession(c->doc, c->cfg, c->reference, &c->session, &c->verdict);
    hl7_heap_watch_all(0);
    return NULL;
}

#define CASE_STACK_BYTES (256 * 1024)

/* Runs one case on a new thread. */
static void RunCase(Case* c)
{
    pthread_t thread;
    pthread_attr_t attr;
    int ok;
    ClearSession(&c->session);
    memset(&c->verdict, 0, sizeof c->verdict);
    /* A small stack: the module needs little, and a case's thread is made
     * and given back thousands of times. */
    ok = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, CASE_STACK_BYTES) == 0 &&
         pthread_create(&thread, &attr, CaseThread, c) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || pthread_join(thread, NULL) != 0)
        Fail(&c->verdict, "cannot run a thread");
}

static void DescribeCase(const Case* c, char* out, size_t size)
{
    char what[96];
    switch (c->mode) {
    case FAIL_NONE: snprintf(what, sizeof what, "no failure"); break;
    case FAIL_KIND: snprintf(what, sizeof what, "every request in %s", kCallNames[c->failKind]); break;
    case FAIL_FROM:
        snprintf(what, sizeof what, c->n == 1 ? "every request" : "requests %llu and later",
                 (unsigned long long)c->n);
        break;
    case FAIL_AT: snprintf(what, sizeof what, "request %llu only", (unsigned long long)c->n); break;
    }
    snprintf(out, size, "%s, %s first, chunk size %d, %s", c->doc->name,
             c->cfg->propertiesFirst ? "properties" : "chunks", (int)c->cfg->chunkSize, what);
}

/* ---- The sweep, in a child process ---------------------------------------------- */
#define MAX_GROUPS 512
#define MAX_REPORTED 8 /* failures printed per document, order and chunk size */
#define MAX_DEATHS 40 /* child processes that may die before the sweep stops */

/* Shared between the sweeping child and the parent that restarts it. */
typedef struct Shared {
    uint64_t ordinal; /* the case now running, counted over the whole sweep */
    int finished;
    char running[320];
    struct Group {
        uint64_t cases, failed, refusals, cleanRequests;
        int referenceRun; /* a restarted child runs the clean session again */
        int reported;
        char lastReason[32]; /* the start of the last reason printed */
    } groups[MAX_GROUPS];
} Shared;

static Shared* g_shared;

static void Report(struct Group* g, const Case* c)
{
    char description[320];
    g->failed++;
    /* Print the first failures of each kind: a reason that starts like the
     * one printed before is counted only. */
    if (g->reported >= MAX_REPORTED || strncmp(g->lastReason, c->verdict.why, sizeof g->lastReason - 1) == 0)
        return;
    g->reported++;
    memcpy(g->lastReason, c->verdict.why, sizeof g->lastReason - 1);
    DescribeCase(c, description, sizeof description);
    printf("FAIL %s: %s\n", description, c->verdict.why);
    fflush(stdout);
}

/* Runs the case unless it lies before `resume`; 1 when it ran. */
static int Sweep1(Case* c, struct Group* g, uint64_t resume)
{
    const uint64_t ordinal = g_shared->ordinal++;
    if (ordinal < resume)
        return 0;
    DescribeCase(c, g_shared->running, sizeof g_shared->running);
    RunCase(c);
    g->cases++;
    g->refusals += c->session.refusals;
    if (c->verdict.why[0])
        Report(g, c);
    return 1;
}

static void SweepGroup(const Document* doc, const Config* cfg, struct Group* g, uint64_t resume)
{
    static Case reference, c;
    uint64_t m, n;
    int kind;

    /* The clean session: the reference, and the number of requests N runs to. */
    memset(&reference, 0, sizeof reference);
    reference.doc = doc;
    reference.cfg = cfg;
    reference.mode = FAIL_NONE;
    DescribeCase(&reference, g_shared->running, sizeof g_shared->running);
    RunCase(&reference);
    m = reference.session.requests;
    if (doc->size && m == 0)
        Fail(&reference.verdict, "a clean session made no heap request that this host saw: malloc is not interposed");
    if (!g->referenceRun) {
        g->referenceRun = 1;
        g->cleanRequests = m;
        g->cases++;
        if (reference.verdict.why[0])
            Report(g, &reference);
    }
    if (reference.verdict.why[0])
        return;

    memset(&c, 0, sizeof c);
    c.doc = doc;
    c.cfg = cfg;
    c.reference = &reference.session;
    c.mode = FAIL_KIND;
    for (kind = 0; kind < CALL_KINDS; kind++) {
        if (!reference.session.requestsIn[kind])
            continue;
        c.failKind = (CallKind)kind;
        Sweep1(&c, g, resume);
    }
    c.mode = FAIL_FROM;
    for (n = 1; n <= m; n++) {
        c.n = n;
        Sweep1(&c, g, resume);
    }
    c.mode = FAIL_AT;
    for (n = 1; n <= m + 1; n++) {
        c.n = n;
        if (Sweep1(&c, g, resume) && n == m + 1 && !c.verdict.why[0] &&
            (c.session.refusals != 0 || c.session.requests != m)) {
            Fail(&c.verdict, "a session failing request %llu made %llu requests and had %llu refused; a clean one made %llu",
                 (unsigned long long)n, (unsigned long long)c.session.requests,
                 (unsigned long long)c.session.refusals, (unsigned long long)m);
            Report(g, &c);
        }
    }
    ClearSession(&c.session);
    ClearSession(&reference.session);
}

static const Config kConfigs[] = {{0, 4096}, {0, 64}, {1, 4096}, {1, 64}};
#define CONFIGS (sizeof kConfigs / sizeof kConfigs[0])

static void SweepAll(const char* module, const Document* docs, size_t count, uint64_t resume)
{
    Verdict v = {{0}};
    size_t d, k;
    if (!LoadModule(module, &v)) {
        printf("FAIL %s\n", v.why);
        g_shared->groups[0].cases = g_shared->groups[0].failed = 1;
        g_shared->finished = 1;
        return;
    }
    g_shared->ordinal = 0;
    for (d = 0; d < count; d++)
        for (k = 0; k < CONFIGS; k++)
            SweepGroup(&docs[d], &kConfigs[k], &g_shared->groups[d * CONFIGS + k], resume);
    g_shared->finished = 1;
}

/* ---- The interposed heap refuses what it is told to ------------------------------ */
static int HeapRefuses(void)
{
    void* (*volatile doMalloc)(size_t) = malloc;
    void* (*volatile doCalloc)(size_t, size_t) = calloc;
    void* (*volatile doRealloc)(void*, size_t) = realloc;
    void* (*volatile doAligned)(size_t, size_t) = aligned_alloc;
    int (*volatile doPosix)(void**, size_t, size_t) = posix_memalign;
    void (*volatile doFree)(void*) = free;
    void *a, *b, *c, *d, *e = NULL, *kept;
    const int64_t live = hl7_heap_live_blocks();
    int posix, ok;
    ArmHeap(FAIL_FROM, CALL_CREATE, 2);
    hl7_heap_watch_all(1);
    kept = doMalloc(8);
    a = doMalloc(8);
    b = doCalloc(2, 8);
    c = doRealloc(NULL, 8);
    d = doAligned(64, 64);
    posix = doPosix(&e, 64, 64);
    ok = kept && !a && !b && !c && !d && posix == ENOMEM && !e && doRealloc(kept, 64) == NULL &&
         hl7_heap_requests() == 7 && hl7_heap_refusals() == 6 && hl7_heap_live_blocks() == live + 1;
    doFree(kept);
    ok = ok && hl7_heap_live_blocks() == live;
    hl7_heap_watch_all(0);
    /* Outside an entry point nothing is counted or refused. */
    kept = doMalloc(8);
    ok = ok && kept && hl7_heap_requests() == 7 && hl7_heap_live_blocks() == live;
    doFree(kept);
    hl7_heap_fail_at(0);
    return ok;
}

/* ---- The framing check tells records from broken ones ---------------------------- */
static int FramingRecognised(void)
{
    /* open "MSH", mark 0, text "APP", character set 7, close "MSH" */
    static const uint8_t records[] = {
        0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'M', 'S', 'H',
        0x03, 0x06, 0, 0, 0, 0x00,
        0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, 'A', 'P', 'P',
        0x1B, 0x09, 0, 0, 0, 0x07, 0, 0, 0,
        0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'M', 'S', 'H'};
    uint8_t broken[sizeof records];
    int ok = WellFramed(records, sizeof records) && WellFramed(records, 19) && !WellFramed(records, 20) &&
             !WellFramed(records, sizeof records - 1);
    memcpy(broken, records, sizeof records);
    broken[24] = 0x04; /* the text's byte count no longer fits its length */
    ok = ok && !WellFramed(broken, sizeof broken);
    memcpy(broken, records, sizeof records);
    broken[13] = 0x05; /* an unknown kind */
    return ok && !WellFramed(broken, sizeof broken);
}

/* ---- Documents ----------------------------------------------------------------- */
#define MAX_DOCUMENTS (MAX_GROUPS / CONFIGS)

static Document g_docs[MAX_DOCUMENTS];
static size_t g_docCount;

static int AddDocument(const char* path, const char* name)
{
    FILE* f;
    Bytes b = {0};
    char part[4096];
    size_t n;
    if (g_docCount == MAX_DOCUMENTS) {
        fprintf(stderr, "heap_sweep_host: more than %d documents\n", (int)MAX_DOCUMENTS);
        return 0;
    }
    f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "heap_sweep_host: cannot read %s: %s\n", path, strerror(errno));
        return 0;
    }
    while ((n = fread(part, 1, sizeof part, f)) > 0)
        Append(&b, part, n);
    fclose(f);
    g_docs[g_docCount].name = strdup(name);
    g_docs[g_docCount].data = b.data ? b.data : "";
    g_docs[g_docCount].size = b.size;
    g_docCount++;
    return 1;
}

static int ByName(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* Regular files under `dir` (recursively, without the corpus's own
 * MANIFEST.tsv and SOURCES.md or hidden files), sorted. */
static char** g_found;
static size_t g_foundCount, g_foundCapacity;
static size_t g_maxBytes;

static int Found(const char* path, const struct stat* st, int type, struct FTW* ftw)
{
    const char* base = path + ftw->base;
    if (type != FTW_F || st->st_size > (off_t)g_maxBytes || base[0] == '.' || strcmp(base, "MANIFEST.tsv") == 0 ||
        strcmp(base, "SOURCES.md") == 0)
        return 0;
    if (g_foundCount == g_foundCapacity) {
        g_foundCapacity = g_foundCapacity ? 2 * g_foundCapacity : 64;
        g_found = realloc(g_found, g_foundCapacity * sizeof *g_found);
        if (!g_found)
            return 1;
    }
    g_found[g_foundCount++] = strdup(path);
    return 0;
}

static size_t ListFiles(const char* dir, size_t maxBytes)
{
    while (g_foundCount > 0)
        free(g_found[--g_foundCount]);
    g_maxBytes = maxBytes;
    if (nftw(dir, Found, 16, FTW_PHYS) != 0)
        return 0;
    qsort(g_found, g_foundCount, sizeof *g_found, ByName);
    return g_foundCount;
}

/* K corpus files of at most B bytes, spread over the sorted list. */
static int AddCorpus(const char* dir, size_t files, size_t maxBytes)
{
    struct stat st;
    size_t all, i, dirLength = strlen(dir);
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        printf("no corpus at %s: swept without it\n", dir);
        return 1;
    }
    all = ListFiles(dir, maxBytes);
    for (i = 0; i < files && i < all; i++) {
        const char* path = g_found[all <= files ? i : i * all / files];
        if (!AddDocument(path, path + dirLength + (path[dirLength] == '/')))
            return 0;
    }
    return 1;
}

static int AddPath(const char* path)
{
    struct stat st;
    size_t i, all;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        all = ListFiles(path, (size_t)-1 / 2);
        for (i = 0; i < all; i++) {
            const char* slash = strrchr(g_found[i], '/');
            if (!AddDocument(g_found[i], slash ? slash + 1 : g_found[i]))
                return 0;
        }
        return 1;
    }
    return AddDocument(path, strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
}

/* ---- Main: the parent restarts the sweep after a child that died --------------- */
static double Seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Usage(const char* program)
{
    fprintf(stderr,
            "usage: %s MODULE [--corpus DIR] [--corpus-files K] [--corpus-bytes B] [--max-deaths D]\n"
            "       [DOCUMENT | DIRECTORY]...\n",
            program);
}

int main(int argc, char** argv)
{
    const char* corpus = NULL;
    size_t corpusFiles = 6, corpusBytes = 12 * 1024, d, k;
    uint64_t resume = 0, cases = 0, passed, failed = 0, refusals = 0;
    int deaths = 0, maxDeaths = MAX_DEATHS, i;
    const double start = Seconds();

    if (argc < 2) {
        Usage(argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!HeapRefuses()) {
        printf("FAIL the interposed malloc does not refuse or count as it is told\n");
        return 1;
    }
    if (!FramingRecognised()) {
        printf("FAIL the record framing check does not tell records from broken ones\n");
        return 1;
    }
    g_docs[g_docCount++] = (Document){"(empty)", "", 0};
    for (i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--corpus") == 0 && i + 1 < argc)
            corpus = argv[++i];
        else if (strcmp(argv[i], "--corpus-files") == 0 && i + 1 < argc)
            corpusFiles = (size_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--corpus-bytes") == 0 && i + 1 < argc)
            corpusBytes = (size_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--max-deaths") == 0 && i + 1 < argc)
            maxDeaths = atoi(argv[++i]);
        else if (argv[i][0] == '-' && argv[i][1] == '-') {
            Usage(argv[0]);
            return 2;
        } else if (!AddPath(argv[i]))
            return 2;
    }
    if (corpus && !AddCorpus(corpus, corpusFiles, corpusBytes))
        return 2;

    g_shared = mmap(NULL, sizeof *g_shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (g_shared == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    memset(g_shared, 0, sizeof *g_shared);
    for (;;) {
        int status = 0;
        pid_t child;
        fflush(stdout);
        child = fork();
        if (child < 0) {
            perror("fork");
            return 2;
        }
        if (child == 0) {
            SweepAll(argv[1], g_docs, g_docCount, resume);
            fflush(stdout);
            _exit(0);
        }
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (g_shared->finished && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        if (g_shared->finished) {
            if (WIFEXITED(status))
                printf("FAIL the sweep finished, but its process exited with status %d\n", WEXITSTATUS(status));
            else
                printf("FAIL the sweep finished, but its process died of signal %d\n", WTERMSIG(status));
            failed++;
            break;
        }
        deaths++;
        if (WIFSIGNALED(status))
            printf("FAIL %s: the process died of signal %d (%s)\n", g_shared->running, WTERMSIG(status),
                   strsignal(WTERMSIG(status)));
        else
            printf("FAIL %s: the process exited with status %d\n", g_shared->running, WEXITSTATUS(status));
        if (deaths >= maxDeaths) {
            printf("FAIL stopped after %d dead processes; the cases after this one did not run\n", deaths);
            break;
        }
        if (g_shared->ordinal <= resume) {
            printf("FAIL the sweep died again before reaching a new case\n");
            break;
        }
        resume = g_shared->ordinal; /* the case after the one that died */
    }

    for (d = 0; d < g_docCount; d++) {
        for (k = 0; k < CONFIGS; k++) {
            const struct Group* g = &g_shared->groups[d * CONFIGS + k];
            if (k == 0 && g->referenceRun)
                printf("%-60s %6llu module heap requests in a clean session\n", g_docs[d].name,
                       (unsigned long long)g->cleanRequests);
            else if (k == 0)
                printf("%-60s not reached\n", g_docs[d].name);
            cases += g->cases;
            failed += g->failed;
            refusals += g->refusals;
        }
    }
    passed = cases - failed;
    failed += (uint64_t)deaths;
    printf("heap sweep: %lu documents x %lu orders and chunk sizes, %llu refused requests, %.1f s\n",
           (unsigned long)g_docCount, (unsigned long)CONFIGS, (unsigned long long)refusals, Seconds() - start);
    printf("%llu passed, %llu failed\n", (unsigned long long)passed, (unsigned long long)failed);
    return failed ? 1 : 0;
}
