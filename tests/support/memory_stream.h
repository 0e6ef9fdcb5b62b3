/*
 * memory_stream.h: a host stream over bytes in memory, for the hosts written
 * in C. Header-only (static functions).
 */
#ifndef HL7_TESTS_MEMORY_STREAM_H
#define HL7_TESTS_MEMORY_STREAM_H

#include <hl7reader/host_abi.h>

#include <stddef.h>
#include <string.h>

typedef struct MemoryStream {
    HostStream base;
    const char* data;
    size_t size;
    size_t pos;
    int reads; /* calls of read, whatever they returned */
} MemoryStream;

static int32_t HL7READER_CALL MemoryRead(void* stream, void* buffer, int32_t count)
{
    MemoryStream* s = (MemoryStream*)stream;
    size_t left = s->size - s->pos;
    size_t n = count > 0 && (size_t)count < left ? (size_t)count : left;
    s->reads++;
    if (count <= 0)
        return 0;
    memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return (int32_t)n;
}

/* Sets *s up to read size bytes at data from the start. */
static void MemoryStreamOver(MemoryStream* s, const char* data, size_t size)
{
    memset(s, 0, sizeof *s);
    s->base.read = MemoryRead;
    s->data = data;
    s->size = size;
}

#endif
