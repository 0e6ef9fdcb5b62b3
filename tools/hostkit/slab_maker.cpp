// SlabMaker: see slab_maker.h.
#include "hostkit/slab_maker.h"

#include <cstdint>
#include <system_error>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace hl7host {

namespace {

#if defined(__linux__)
constexpr size_t kHugePage = 2u << 20;
// The smallest page size of the systems built for; larger pages are touched
// more than once, which costs nothing.
constexpr size_t kTouchStep = 4096;
#endif

}  // namespace

void* MapSlab(size_t size) {
#if defined(__linux__)
    // Mapped with room to spare and the spare cut off, so the slab starts on
    // a huge-page boundary: otherwise only the huge pages wholly inside it
    // could be huge.
    const size_t span = size + kHugePage;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    void* slab = reinterpret_cast<void*>(aligned);
    // Huge pages where the system gives them on request: a slab of 4 MiB is
    // then two page faults' worth of zeroing instead of a thousand faults.
    // Older kernels refuse the request, and their pages fault in one by one.
#  if defined(MADV_HUGEPAGE)
    madvise(slab, size, MADV_HUGEPAGE);
#  endif
    // Every page is touched now, so the module's first writes into the slab
    // do not fault. Touching rather than MADV_POPULATE_WRITE: a page fault
    // takes no lock of the whole address space, where the madvise holds it
    // (shared) until the whole slab is zeroed, and every thread that maps
    // memory meanwhile (a new thread's stack, another worker's slab) waits.
    volatile unsigned char* page = static_cast<unsigned char*>(slab);
    for (size_t at = 0; at < size; at += kTouchStep) page[at] = 0;
    return slab;
#else
    (void)size;
    return nullptr;
#endif
}

void UnmapSlab(void* base, size_t size) {
#if defined(__linux__)
    munmap(base, size);
#else
    (void)base;
    (void)size;
#endif
}

SlabMaker::SlabMaker(size_t size, size_t ahead) : size_(size), ahead_(ahead) {
#if defined(__linux__)
    try {
        thread_ = std::thread(&SlabMaker::Run, this);
    } catch (const std::system_error&) {
        // No thread to be had: the allocator maps every slab itself.
    }
#endif
}

SlabMaker::~SlabMaker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (void* slab : ready_) UnmapSlab(slab, size_);
}

void* SlabMaker::Take() {
    void* slab = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_.empty()) return nullptr;
        slab = ready_.back();
        ready_.pop_back();
    }
    wake_.notify_one();
    return slab;
}

void SlabMaker::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || ready_.size() < ahead_; });
        if (stop_) return;
        lock.unlock();
        void* slab = MapSlab(size_);
        lock.lock();
        if (slab == nullptr) return;  // the system is out of memory: stop making
        ready_.push_back(slab);
    }
}

}  // namespace hl7host
