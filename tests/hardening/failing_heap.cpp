/*
 * Replaces the global operator new and delete so that a chosen allocation can be made to fail.
 * Each form of new goes through Plain or Aligned, which ask Refuse before they touch the C heap;
 * each form of delete goes through FreePlain or FreeAligned, which report to Released first.
 * ArmHeap starts a run from zero, and the counters stay readable after DisarmHeap until the next
 * ArmHeap.
 */
#include "hardening/failing_heap.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace hl7hard {

namespace {

// One sweep runs on one thread; plain globals are enough. `armed` is
// thread-local so that nothing outside the sweeping thread is counted.
thread_local bool tArmed = false;
uint64_t gAllocations = 0;
uint64_t gFailAt = 0;
uint64_t gRefusals = 0;
// Signed, because freeing while armed a block that was taken while disarmed brings it below zero.
int64_t gBalance = 0;

// With gFailAt 2, the first armed request gives count 1 and balance 1, the second is refused at
// count 2 with the balance still 1, and the third passes with balance 2. A refused request never
// enters the balance, since no free will follow it.
bool Refuse() {
    if (!tArmed) return false;
    ++gAllocations;
    if (gFailAt != 0 && gAllocations == gFailAt) {
        ++gRefusals;
        return true;
    }
    ++gBalance;
    return false;
}

// Deleting null is legal and matches no allocation, so it must not lower the balance.
void Released(void* block) {
    if (tArmed && block != nullptr) --gBalance;
}

void* Plain(std::size_t size) {
    if (Refuse()) return nullptr;
    // malloc(0) may return null, which the callers would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void* Aligned(std::size_t size, std::align_val_t alignment) {
    if (Refuse()) return nullptr;
    std::size_t a = static_cast<std::size_t>(alignment);
    // posix_memalign rejects alignments smaller than a pointer: where pointers have 8 bytes, a
    // request for 4 becomes 8.
    if (a < sizeof(void*)) a = sizeof(void*);
    if (size == 0) size = 1;
#if defined(_WIN32)
    return _aligned_malloc(size, a);
#else
    void* block = nullptr;
    return posix_memalign(&block, a, size) == 0 ? block : nullptr;
#endif
}

void FreePlain(void* block) noexcept {
    Released(block);
    std::free(block);
}

// On Windows a block from _aligned_malloc must go back through _aligned_free, so aligned and plain
// blocks must not be mixed.
void FreeAligned(void* block) noexcept {
    Released(block);
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace

void ArmHeap(uint64_t failAt) {
    gAllocations = 0;
    gRefusals = 0;
    gBalance = 0;
    gFailAt = failAt;
    tArmed = true;
}

void DisarmHeap() { tArmed = false; }
void ResumeHeap() { tArmed = true; }

uint64_t HeapAllocations() { return gAllocations; }
uint64_t HeapRefusals() { return gRefusals; }
int64_t HeapBalance() { return gBalance; }

// Keeps the earlier state so that pauses nest: an inner one restores false, and only the outermost
// arms again.
HeapPause::HeapPause() : wasArmed_(tArmed) { tArmed = false; }
HeapPause::~HeapPause() { tArmed = wasArmed_; }

}  // namespace hl7hard

// ---- The replaced global allocation functions ------------------------------

void* operator new(std::size_t size) {
    void* block = hl7hard::Plain(size);
    // The throwing forms may not return null, so a refusal becomes bad_alloc here.
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) {
    void* block = hl7hard::Plain(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hl7hard::Plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hl7hard::Plain(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    void* block = hl7hard::Aligned(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    void* block = hl7hard::Aligned(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return hl7hard::Aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return hl7hard::Aligned(size, alignment);
}

void operator delete(void* block) noexcept { hl7hard::FreePlain(block); }
void operator delete[](void* block) noexcept { hl7hard::FreePlain(block); }
void operator delete(void* block, std::size_t) noexcept { hl7hard::FreePlain(block); }
void operator delete[](void* block, std::size_t) noexcept { hl7hard::FreePlain(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { hl7hard::FreePlain(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { hl7hard::FreePlain(block); }
void operator delete(void* block, std::align_val_t) noexcept { hl7hard::FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { hl7hard::FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { hl7hard::FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { hl7hard::FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { hl7hard::FreeAligned(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    hl7hard::FreeAligned(block);
}
