/*
 * Forced into a host's translation unit ahead of everything else: the C
 * library's allocation functions become macros that call a counting heap,
 * the way a debug heap does it (MSVC's <crtdbg.h> under _CRTDBG_MAP_ALLOC
 * defines free(p) like this, after <stdlib.h>).
 */
#ifndef HL7_TEST_DEBUG_HEAP_H
#define HL7_TEST_DEBUG_HEAP_H

/* A host that includes no C library header (the header matrix compiles MSVC
 * mode without the Windows SDK) defines HL7_DEBUG_HEAP_NO_STDLIB. */
#ifndef HL7_DEBUG_HEAP_NO_STDLIB
#include <stdlib.h>
#endif
#include <stddef.h>

void* my_malloc(size_t size);
void* my_calloc(size_t count, size_t size);
void* my_realloc(void* block, size_t size);
void my_free(void* block);

#define malloc(size) my_malloc(size)
#define calloc(count, size) my_calloc(count, size)
#define realloc(block, size) my_realloc(block, size)
#define free(block) my_free(block)

#endif
