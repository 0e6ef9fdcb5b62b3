/* The interposed heap of the test programs (heap_interposer.h says what it
 * does). Compiled as C, so a host written in C links it without a C++
 * runtime. */
#define _GNU_SOURCE
#include "support/heap_interposer.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HL7TEST_NO_INTERPOSE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32) || !defined(__GLIBC__)
#define HL7TEST_NO_INTERPOSE 1
#endif

#ifndef HL7TEST_NO_INTERPOSE
#include <link.h>
#endif

#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define ADD(x, v) __atomic_add_fetch(&(x), (v), __ATOMIC_RELAXED)

static int g_watchAll, g_refuseAll;
static uint64_t g_count, g_failAt, g_failFrom, g_failures; /* 0: off */
static int64_t g_live;
static int g_tableFull;

void hl7_heap_watch_all(int on) { STORE(g_watchAll, on); }
void hl7_heap_refuse_all(int on) { STORE(g_refuseAll, on); }

static void Arm(uint64_t at, uint64_t from)
{
    STORE(g_failAt, 0);
    STORE(g_failFrom, 0);
    STORE(g_count, 0);
    STORE(g_failures, 0);
    STORE(g_failAt, at);
    STORE(g_failFrom, from);
}

void hl7_heap_fail_at(uint64_t n) { Arm(n, 0); }
void hl7_heap_fail_from(uint64_t n) { Arm(0, n); }

uint64_t hl7_heap_requests(void) { return LOAD(g_count); }
uint64_t hl7_heap_refusals(void) { return LOAD(g_failures); }
int64_t hl7_heap_live_blocks(void) { return LOAD(g_tableFull) ? -1 : LOAD(g_live); }

#ifndef HL7TEST_NO_INTERPOSE
static uintptr_t g_moduleStart, g_moduleEnd;

/* ---- Live blocks ------------------------------------------------------------
 * By address, in a fixed open-addressing table (no allocation here), removed
 * by shifting the run back, so a table that has seen many blocks come and go
 * stays as quick to search as a fresh one. A free is followed when its block
 * is: a host callback that the module calls may end in a tail call to free,
 * whose return address then lies in the module. */
#define TABLE_SIZE ((size_t)1 << 16)
#define VACANT ((uintptr_t)0)

static uintptr_t g_blocks[TABLE_SIZE];
static char g_tableLock;

static void Lock(void)
{
    while (__atomic_test_and_set(&g_tableLock, __ATOMIC_ACQUIRE)) {
    }
}

static void Unlock(void) { __atomic_clear(&g_tableLock, __ATOMIC_RELEASE); }

static size_t Home(uintptr_t block)
{
    return (size_t)(((uint64_t)(block >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & (TABLE_SIZE - 1);
}

static void Remember(void* pointer)
{
    const uintptr_t block = (uintptr_t)pointer;
    size_t i = Home(block), n;
    Lock();
    for (n = 0; n < TABLE_SIZE && g_blocks[i] != VACANT; n++)
        i = (i + 1) & (TABLE_SIZE - 1);
    if (n < TABLE_SIZE) {
        g_blocks[i] = block;
        ADD(g_live, 1);
    } else {
        STORE(g_tableFull, 1);
    }
    Unlock();
}

/* 1 when the block was followed (and forgets it). */
static int Forget(void* pointer)
{
    const uintptr_t block = (uintptr_t)pointer;
    size_t i = Home(block), j, n;
    int found = 0;
    Lock();
    for (n = 0; n < TABLE_SIZE && g_blocks[i] != VACANT; n++, i = (i + 1) & (TABLE_SIZE - 1)) {
        if (g_blocks[i] == block) {
            found = 1;
            break;
        }
    }
    if (found) {
        /* Move back every later entry of the run that may stand in the hole. */
        for (j = (i + 1) & (TABLE_SIZE - 1); g_blocks[j] != VACANT; j = (j + 1) & (TABLE_SIZE - 1)) {
            const size_t home = Home(g_blocks[j]);
            const int stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) {
                g_blocks[i] = g_blocks[j];
                i = j;
            }
        }
        g_blocks[i] = VACANT;
        ADD(g_live, -1);
    }
    Unlock();
    return found;
}

/* ---- Which calls are watched, and which refused ---------------------------- */
/* 0: the call is not watched; 1: watched and granted; -1: refused. */
static int Ask(const void* caller)
{
    const uintptr_t at = (uintptr_t)caller;
    uint64_t n, failAt, failFrom;
    if (!LOAD(g_watchAll) && !(at >= LOAD(g_moduleStart) && at < LOAD(g_moduleEnd)))
        return 0;
    n = ADD(g_count, 1);
    failAt = LOAD(g_failAt);
    failFrom = LOAD(g_failFrom);
    if (LOAD(g_refuseAll) || (failAt != 0 && n == failAt) || (failFrom != 0 && n >= failFrom)) {
        ADD(g_failures, 1);
        errno = ENOMEM;
        return -1;
    }
    return 1;
}

static void* Kept(int asked, void* block)
{
    if (asked > 0 && block)
        Remember(block);
    return block;
}

int hl7_heap_supported(void) { return 1; }

struct Search {
    uintptr_t code, start, end;
};

static int InObject(struct dl_phdr_info* info, size_t size, void* data)
{
    struct Search* s = data;
    uintptr_t low = UINTPTR_MAX, high = 0;
    int i;
    (void)size;
    for (i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        if (info->dlpi_addr + ph->p_vaddr < low)
            low = info->dlpi_addr + ph->p_vaddr;
        if (info->dlpi_addr + ph->p_vaddr + ph->p_memsz > high)
            high = info->dlpi_addr + ph->p_vaddr + ph->p_memsz;
    }
    if (s->code < low || s->code >= high)
        return 0;
    s->start = low;
    s->end = high;
    return 1;
}

void hl7_heap_watch_module(const void* code)
{
    struct Search search = {(uintptr_t)code, 0, 0};
    if (code)
        dl_iterate_phdr(InObject, &search);
    STORE(g_moduleStart, search.start);
    STORE(g_moduleEnd, search.end);
}

/* ---- The entry points -------------------------------------------------------
 * The C library's own functions, which its malloc and the rest call too. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);
extern void* __libc_memalign(size_t alignment, size_t size);

/* A call that takes a block: watched or not, refused or passed on. */
#define TAKE(call)                                           \
    do {                                                     \
        const int asked_ = Ask(__builtin_return_address(0)); \
        return asked_ < 0 ? NULL : Kept(asked_, (call));     \
    } while (0)

void* malloc(size_t size) { TAKE(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { TAKE(__libc_calloc(count, size)); }
void* memalign(size_t alignment, size_t size) { TAKE(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { TAKE(__libc_memalign(alignment, size)); }

void* realloc(void* block, size_t size)
{
    int followed;
    void* grown;
    if (!block)
        TAKE(__libc_malloc(size));
    if (size == 0) { /* the C library frees the block and returns null */
        Forget(block);
        return __libc_realloc(block, 0);
    }
    if (Ask(__builtin_return_address(0)) < 0)
        return NULL;
    followed = Forget(block);
    grown = __libc_realloc(block, size);
    if (followed)
        Remember(grown ? grown : block);
    return grown;
}

void free(void* block)
{
    if (block)
        Forget(block);
    __libc_free(block);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    int asked;
    void* block;
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    asked = Ask(__builtin_return_address(0));
    if (asked < 0)
        return ENOMEM;
    block = Kept(asked, __libc_memalign(alignment, size));
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

#else /* no interposition in this build */
int hl7_heap_supported(void) { return 0; }
void hl7_heap_watch_module(const void* code) { (void)code; }
#endif
