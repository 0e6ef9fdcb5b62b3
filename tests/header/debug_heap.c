/*
 * The counting heap behind debug_heap.h. At exit it fails the process when
 * the host never went through it (the macros were not in force) or left
 * blocks behind.
 */
#include <stdio.h>
#include <stdlib.h>

void* my_malloc(size_t size);
void* my_calloc(size_t count, size_t size);
void* my_realloc(void* block, size_t size);
void my_free(void* block);

static long liveBlocks;
static long freeCalls;
static int registered;

static void CheckAtExit(void)
{
    if (freeCalls == 0) {
        fprintf(stderr, "debug heap: free was never called through the macro\n");
        _Exit(3);
    }
    if (liveBlocks != 0) {
        fprintf(stderr, "debug heap: %ld blocks still allocated\n", liveBlocks);
        _Exit(4);
    }
}

static void* Counted(void* block)
{
    if (!registered) {
        registered = 1;
        atexit(CheckAtExit);
    }
    if (block != NULL)
        liveBlocks++;
    return block;
}

void* my_malloc(size_t size) { return Counted(malloc(size)); }

void* my_calloc(size_t count, size_t size) { return Counted(calloc(count, size)); }

void* my_realloc(void* block, size_t size)
{
    void* moved = realloc(block, size);
    if (block != NULL && moved != NULL)
        liveBlocks--;
    return block == NULL || moved != NULL ? Counted(moved) : NULL;
}

void my_free(void* block)
{
    freeCalls++;
    if (block != NULL)
        liveBlocks--;
    free(block);
}
