/*
 * A stand-in reader module for hl7dump's tests: it fills the same entry table
 * as libhl7reader.so, but its document is fixed and it fails on request, so
 * that the tests can see how hl7dump reports a module that misbehaves.
 *
 * Its document, whatever the input: one chunk holding
 *   open "ZZZ", open "Fake Field", mark 0, text "fake", close "Fake Field",
 *   close "ZZZ"
 * one property ZZZ--Fake = yes, and the character set CHARSET_ASCII.
 *
 * HL7FAKE_FAIL in the environment picks the failure:
 *   create      ReaderCreate returns no context, as when memory runs short
 *   open        ReaderOpen returns READER_ERR_NOMEM
 *   next        ReaderNextChunk returns READER_ERR_INVALID
 *   framing     the chunk holds a record whose length (3) is shorter than
 *               a record header
 *   unknown     the document has a record of kind 99 (length 6) after the
 *               field's mark, which a host passes over by its length
 *   nested      instead of the usual document, elements eight deep with a
 *               text before and after each one's children, over as many
 *               chunks of the chunk size asked for as it takes (see
 *               NestedRecord)
 *   properties  the export returns READER_ERR_NOMEM (the list it allocated
 *               goes back with the free request)
 *   destroy     ReaderDestroy returns 9, a code no module defines
 *   leak        ReaderDestroy keeps the context allocated
 *   shrink      ReaderOpen, after its first read, cuts the file named by
 *               HL7FAKE_FILE to 4096 bytes and reads on to the end
 *   grow        ReaderOpen, after its first read, appends 10000 bytes ("Z")
 *               to the file named by HL7FAKE_FILE and reads on to the end
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hl7reader/host_abi.h"

#if !defined(_WIN32)
#  include <unistd.h>
#endif

static int Failing(const char* what) {
    const char* mode = getenv("HL7FAKE_FAIL");
    return mode != NULL && strcmp(mode, what) == 0;
}

static void* Allocate(ReaderContext* context, uint32_t size) {
    HostServices* services = (HostServices*)context->services;
    return services->allocate(&services->allocatorState, size);
}

static void Release(ReaderContext* context, void* block) {
    HostServices* services = (HostServices*)context->services;
    services->release(&services->allocatorState, block);
}

static uint8_t* PutU32(uint8_t* p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
    return p + 4;
}

static uint8_t* PutElement(uint8_t* p, uint8_t flag, const char* name) {
    const uint32_t n = (uint32_t)strlen(name);
    *p++ = TOKEN_ELEMENT;
    p = PutU32(p, n + HL7_ELEMENT_RECORD_OVERHEAD);
    *p++ = flag;
    p = PutU32(p, n);
    memcpy(p, name, n);
    return p + n;
}

static uint8_t* PutText(uint8_t* p, const char* text) {
    const uint32_t n = (uint32_t)strlen(text);
    *p++ = TOKEN_TEXT;
    p = PutU32(p, n + HL7_TEXT_RECORD_OVERHEAD);
    p = PutU32(p, n);
    memcpy(p, text, n);
    return p + n;
}

static uint8_t* PutMark(uint8_t* p) {
    *p++ = TOKEN_MARK;
    p = PutU32(p, HL7_MARK_RECORD_SIZE);
    *p++ = 0;
    return p;
}

/* Record k of the nested document, written at p (at most 32 bytes); the end
 * of the record, or NULL past the last one. The document:
 *   open ZZZ
 *     open "Level 1", mark, text "t1"
 *       ... down to open "Level 8", mark, text "t8", close "Level 8"
 *     text " u7", close "Level 7", ... text " u1", close "Level 1"
 *   close ZZZ */
static uint8_t* NestedRecord(uint8_t* p, int k) {
    char text[16];
    char name[16];
    if (k == 0) return PutElement(p, HL7_ELEMENT_OPEN, "ZZZ");
    k -= 1;
    if (k < 24) { /* going down: open, mark, text for levels 1..8 */
        const int level = k / 3 + 1;
        sprintf(name, "Level %d", level);
        sprintf(text, "t%d", level);
        if (k % 3 == 0) return PutElement(p, HL7_ELEMENT_OPEN, name);
        if (k % 3 == 1) return PutMark(p);
        return PutText(p, text);
    }
    k -= 24;
    if (k == 0) return PutElement(p, HL7_ELEMENT_CLOSE, "Level 8");
    k -= 1;
    if (k < 14) { /* coming up: text after the children, close, levels 7..1 */
        const int level = 7 - k / 2;
        sprintf(name, "Level %d", level);
        sprintf(text, " u%d", level);
        if (k % 2 == 0) return PutText(p, text);
        return PutElement(p, HL7_ELEMENT_CLOSE, name);
    }
    if (k == 14) return PutElement(p, HL7_ELEMENT_CLOSE, "ZZZ");
    return NULL;
}

/* One chunk of the nested document: the records from the position kept in
 * openArg3 on, while they fit into chunkSize bytes. */
static int32_t NestedChunk(ReaderContext* context, uint8_t* start, uint32_t* count,
                           int32_t* progress, int32_t chunkSize) {
    int k = (int)(uintptr_t)context->openArg3;
    uint8_t record[32];
    uint8_t* p = start;
    uint8_t* end;
    while ((end = NestedRecord(record, k)) != NULL && (p - start) + (end - record) <= chunkSize) {
        memcpy(p, record, (size_t)(end - record));
        p += end - record;
        ++k;
    }
    if (p == start) return READER_OK; /* delivered already */
    context->openArg3 = (void*)(uintptr_t)k;
    *count = (uint32_t)(p - start);
    *progress = NestedRecord(record, k) == NULL ? 100 : 50;
    return READER_OK;
}

static ReaderContext* HL7READER_CALL FakeCreate(void* arg1, void* arg2, int32_t* created, void* services, void* arg5) {
    HostServices* host = (HostServices*)services;
    if (Failing("create")) return NULL;
    ReaderContext* context =
        (ReaderContext*)host->allocate(&host->allocatorState, (uint32_t)sizeof(ReaderContext));
    if (context == NULL) return NULL;
    memset(context, 0, sizeof *context);
    context->createArg1 = arg1;
    context->createArg2 = arg2;
    context->services = services;
    context->createArg5 = arg5;
    *created = 1;
    return context;
}

static int32_t HL7READER_CALL FakeDestroy(ReaderContext* context) {
    if (context == NULL) return READER_OK;
    if (Failing("destroy")) {
        Release(context, context);
        return 9;
    }
    if (!Failing("leak")) Release(context, context);
    return READER_OK;
}

static int32_t HL7READER_CALL FakeOpen(ReaderContext* context, void* arg2, void* arg3, void* stream) {
    uint8_t window[HL7_READ_SIZE];
    HostStream* host = (HostStream*)stream;
    context->openArg2 = arg2;
    context->openArg3 = arg3;
    context->stream = stream;
    context->defaultCharset = CHARSET_ASCII;
    if (Failing("open")) return READER_ERR_NOMEM;
    if (host->read(stream, window, HL7_READ_SIZE) == 0) return READER_ERR_NODATA;
#if !defined(_WIN32)
    if (Failing("shrink") || Failing("grow")) {
        /* The file changes under the host between two reads. */
        const char* path = getenv("HL7FAKE_FILE");
        if (path == NULL) return READER_ERR_INVALID;
        if (Failing("shrink")) {
            if (truncate(path, HL7_READ_SIZE) != 0) return READER_ERR_INVALID;
        } else {
            FILE* file = fopen(path, "ab");
            int i;
            if (file == NULL) return READER_ERR_INVALID;
            for (i = 0; i < 10000; ++i) fputc('Z', file);
            if (fclose(file) != 0) return READER_ERR_INVALID;
        }
        while (host->read(stream, window, HL7_READ_SIZE) == HL7_READ_SIZE) {
        }
    }
#endif
    context->parser = context; /* opened; the fake needs no parser object */
    return READER_OK;
}

static int32_t HL7READER_CALL FakeNextChunk(ReaderContext* context, void* buffer, uint32_t* count,
                             int32_t* progress, int32_t chunkSize) {
    uint8_t* start = (uint8_t*)buffer;
    uint8_t* p = start;
    if (context == NULL || context->parser == NULL) return READER_ERR_INVALID;
    if (Failing("next")) return READER_ERR_INVALID;
    if (Failing("nested")) return NestedChunk(context, start, count, progress, chunkSize);
    if (context->openArg3 != NULL) return READER_OK; /* delivered already */
    context->openArg3 = context;
    if (Failing("framing")) {
        *p++ = 99;
        p = PutU32(p, 3);
    } else {
        p = PutElement(p, HL7_ELEMENT_OPEN, "ZZZ");
        p = PutElement(p, HL7_ELEMENT_OPEN, "Fake Field");
        p = PutMark(p);
        if (Failing("unknown")) {
            *p++ = 99;
            p = PutU32(p, 6);
            *p++ = 0;
        }
        p = PutText(p, "fake");
        p = PutElement(p, HL7_ELEMENT_CLOSE, "Fake Field");
        p = PutElement(p, HL7_ELEMENT_CLOSE, "ZZZ");
    }
    *count = (uint32_t)(p - start);
    *progress = 100;
    return READER_OK;
}

static char* Copy(ReaderContext* context, const char* text) {
    const size_t n = strlen(text) + 1;
    char* copy = (char*)Allocate(context, (uint32_t)n);
    if (copy != NULL) memcpy(copy, text, n);
    return copy;
}

static int32_t HL7READER_CALL FakeProperties(ReaderContext* context, void* record, int32_t mode) {
    PropertyList** slot = &((HostPropertiesRecord*)record)->list;
    PropertyList* list;
    if (context == NULL || context->parser == NULL) return READER_ERR_INVALID;
    if (mode != 0) {
        list = *slot;
        if (list == NULL) return READER_OK;
        if (list->entries != NULL) {
            Release(context, list->entries[0].key);
            Release(context, list->entries[0].value);
            Release(context, list->entries);
        }
        Release(context, list);
        return READER_OK;
    }
    list = (PropertyList*)Allocate(context, (uint32_t)sizeof(PropertyList));
    *slot = list;
    if (list == NULL) return READER_ERR_NOMEM;
    list->count = 0;
    list->entries = NULL;
    if (Failing("properties")) return READER_ERR_NOMEM;
    list->entries = (PropertyEntry*)Allocate(context, (uint32_t)sizeof(PropertyEntry));
    if (list->entries == NULL) return READER_ERR_NOMEM;
    list->count = 1;
    list->entries[0].entryFlag = 1;
    list->entries[0].valueFlag = 1;
    list->entries[0].key = Copy(context, "ZZZ--Fake");
    list->entries[0].value = Copy(context, "yes");
    return READER_OK;
}

static int32_t HL7READER_CALL FakeCharset(ReaderContext* context, int32_t* out) {
    (void)context;
    *out = 0;
    return CHARSET_ASCII;
}

HL7READER_EXPORT void HL7READER_CALL hl7GetReaderInterface(void** table) {
    table[HL7_SLOT_CREATE] = (void*)&FakeCreate;
    table[HL7_SLOT_DESTROY] = (void*)&FakeDestroy;
    table[HL7_SLOT_OPEN] = (void*)&FakeOpen;
    table[HL7_SLOT_NEXT_CHUNK] = (void*)&FakeNextChunk;
    table[HL7_SLOT_PROPERTIES] = (void*)&FakeProperties;
    table[HL7_SLOT_CHARSET] = (void*)&FakeCharset;
}
