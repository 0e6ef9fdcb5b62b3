/*
 * Takes over malloc, calloc, realloc and free for the process and sorts allocating calls by return
 * address: those returning into the watched module are counted and can be refused, the rest go
 * straight to the C library. WatchModule must run first, because the address range starts out
 * empty and matches nobody. Blocks granted to the module are entered in a fixed table, and free
 * and realloc take them out again, which keeps the live count. Where interposition is compiled
 * out, the counters simply stay at zero.
 */
#include "support/heap_failure.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HL7TEST_NO_INTERPOSE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32) || !defined(__GLIBC__)
#define HL7TEST_NO_INTERPOSE 1
#endif

#ifndef HL7TEST_NO_INTERPOSE
#include <cerrno>
#include <link.h>
#endif

namespace hl7test {
namespace {

std::atomic<uintptr_t> gModuleStart{0};
std::atomic<uintptr_t> gModuleEnd{0};
std::atomic<uint64_t> gCount{0};
std::atomic<uint64_t> gFailAt{0};    // 0: off
std::atomic<uint64_t> gFailFrom{0};  // 0: off
std::atomic<uint64_t> gFailures{0};
std::atomic<int64_t> gLive{0};

// The range is half-open. While both bounds are 0 no address can be below the end, so nothing is
// watched.
[[maybe_unused]] bool FromModule(const void* caller) {
    const auto at = reinterpret_cast<uintptr_t>(caller);
    return at >= gModuleStart.load(std::memory_order_relaxed) && at < gModuleEnd.load(std::memory_order_relaxed);
}

// A module allocation: counted, and refused when armed for it.
[[maybe_unused]] bool Refuse() {
    // The atomic increment gives each call its own number, starting at 1, so one call at most can
    // equal gFailAt. With gFailAt at 3, calls 1 and 2 pass, 3 is refused and 4 passes; with
    // gFailFrom at 3, call 4 is refused too.
    const uint64_t n = ++gCount;
    const uint64_t at = gFailAt.load(std::memory_order_relaxed);
    const uint64_t from = gFailFrom.load(std::memory_order_relaxed);
    if ((at != 0 && n == at) || (from != 0 && n >= from)) {
        ++gFailures;
        return true;
    }
    return false;
}

// The module's live blocks, by address, in a fixed table (no allocation
// here). A free is the module's when its block is: a host callback that the
// module calls may end in a tail call to free, whose return address then
// lies in the module.
constexpr size_t kTableSize = size_t{1} << 16;
// A freed slot becomes kRemoved, not kVacant, because a lookup stops at a vacant slot and would
// miss a colliding block stored further along.
constexpr uintptr_t kVacant = 0, kRemoved = 1;
uintptr_t gBlocks[kTableSize];
std::atomic_flag gTableLock = ATOMIC_FLAG_INIT;
std::atomic<bool> gTableFull{false};

// Held over the whole probe and the slot write, so two threads cannot claim one slot. Nothing done
// under it may allocate or free, or the entry points below would spin on their own lock.
struct TableLock {
    TableLock() {
        while (gTableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableLock() { gTableLock.clear(std::memory_order_release); }
};

// The mask keeps the low 16 bits of the product, which needs kTableSize to stay a power of two.
// Block 0x10 shifts to 1 and lands in slot 0x7C15.
size_t Home(uintptr_t block) { return static_cast<size_t>((block >> 4) * 0x9E3779B97F4A7C15ull) & (kTableSize - 1); }

[[maybe_unused]] void Remember(void* pointer) {
    const auto block = reinterpret_cast<uintptr_t>(pointer);
    TableLock lock;
    for (size_t i = Home(block), n = 0; n < kTableSize; i = (i + 1) & (kTableSize - 1), ++n) {
        if (gBlocks[i] == kVacant || gBlocks[i] == kRemoved) {
            gBlocks[i] = block;
            ++gLive;
            return;
        }
    }
    // The flag is never cleared: one block that found no slot makes the live count unknowable from
    // then on.
    gTableFull = true;
}

// True when the block was the module's (and forgets it).
[[maybe_unused]] bool Forget(void* pointer) {
    const auto block = reinterpret_cast<uintptr_t>(pointer);
    TableLock lock;
    // The bound on n matters once removals have used up the vacant slots; without it a search for
    // an unknown block would circle forever.
    for (size_t i = Home(block), n = 0; n < kTableSize && gBlocks[i] != kVacant; i = (i + 1) & (kTableSize - 1), ++n) {
        if (gBlocks[i] == block) {
            gBlocks[i] = kRemoved;
            --gLive;
            return true;
        }
    }
    return false;
}

}  // namespace

#ifdef HL7TEST_NO_INTERPOSE
bool HeapFailureSupported() { return false; }
void WatchModule(const void*) {}
#else
bool HeapFailureSupported() { return true; }

void WatchModule(const void* code) {
    struct Search {
        uintptr_t code, start, end;
    } search{reinterpret_cast<uintptr_t>(code), 0, 0};
    // The callback returns 1 to end the walk at the object holding the address. If none does,
    // start and end stay 0 and no module is watched.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            uintptr_t low = UINTPTR_MAX, high = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                if (begin < low) low = begin;
                // The size in memory is used, not the size in the file, so zero-filled data counts
                // as part of the segment.
                if (begin + ph.p_memsz > high) high = begin + ph.p_memsz;
            }
            if (s->code < low || s->code >= high) return 0;
            s->start = low;
            s->end = high;
            return 1;
        },
        &search);
    gModuleStart = search.start;
    gModuleEnd = search.end;
}
#endif

// Switches the other mode off and restarts both counters before n takes effect. gLive is left
// alone, as blocks from before the arming may still be held.
void FailHeapAt(uint64_t n) {
    gFailFrom = 0;
    gCount = 0;
    gFailures = 0;
    gFailAt = n;
}

void FailHeapFrom(uint64_t n) {
    gFailAt = 0;
    gCount = 0;
    gFailures = 0;
    gFailFrom = n;
}

uint64_t HeapAllocations() { return gCount; }
uint64_t HeapFailures() { return gFailures; }
int64_t ModuleLiveBlocks() { return gTableFull ? -1 : gLive.load(); }

}  // namespace hl7test

#ifndef HL7TEST_NO_INTERPOSE
// The C library's own entry points, which its malloc, calloc, realloc and
// free call as well.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

using hl7test::FromModule;
using hl7test::Refuse;


extern "C" void* malloc(size_t size) {
    // The return address is read in the entry point itself; a helper called from here would see an
    // address in this code instead.
    if (!FromModule(__builtin_return_address(0))) return __libc_malloc(size);
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_malloc(size);
    if (block != nullptr) hl7test::Remember(block);
    return block;
}

extern "C" void* calloc(size_t count, size_t size) {
    if (!FromModule(__builtin_return_address(0))) return __libc_calloc(count, size);
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_calloc(count, size);
    if (block != nullptr) hl7test::Remember(block);
    return block;
}

extern "C" void* realloc(void* block, size_t size) {
    if (!FromModule(__builtin_return_address(0))) return __libc_realloc(block, size);
    // A refusal returns before the C library is reached, so the caller still owns the old block
    // and its table entry stays.
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* grown = __libc_realloc(block, size);
    if (grown != nullptr) {
        if (block != nullptr) hl7test::Forget(block);
        hl7test::Remember(grown);
    }
    return grown;
}

extern "C" void free(void* block) {
    // The entry goes before the block does. After __libc_free another thread could receive the
    // same address and record it, and a late Forget would erase that new entry.
    if (block != nullptr) hl7test::Forget(block);
    __libc_free(block);
}
#endif
