#include "support/heap_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace hl7test {
namespace {

std::atomic<uint64_t> gCount{0};
std::atomic<uint64_t> gFailAt{0};    // 0: off
std::atomic<uint64_t> gFailFrom{0};  // 0: off
std::atomic<uint64_t> gFailures{0};

bool ShouldFail() {
    const uint64_t n = ++gCount;
    const uint64_t at = gFailAt.load(std::memory_order_relaxed);
    const uint64_t from = gFailFrom.load(std::memory_order_relaxed);
    if ((at != 0 && n == at) || (from != 0 && n >= from)) {
        ++gFailures;
        return true;
    }
    return false;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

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

}  // namespace hl7test

void* operator new(std::size_t size) {
    void* p = hl7test::Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hl7test::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hl7test::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
