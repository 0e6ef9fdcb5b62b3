// Fresh memory for ArenaHost's slabs, zeroed by the kernel on a thread of its
// own ahead of use.
//
// A fresh page must be zeroed before a process may see it, and a document's
// token stream lives in fresh pages until the reader context is destroyed:
// for one large document that zeroing costs about as much as the module's
// parse. A SlabMaker keeps a few slabs mapped and populated ahead of the
// allocator, so the zeroing runs on another core beside the parse instead of
// inside the module's allocations. The allocator maps a slab itself whenever
// none is ready (the maker fell behind, or the system has no thread to give).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace hl7host {

// size bytes of fresh memory on a huge-page boundary, asked for on huge
// pages when the kernel allows, every page touched; null when the system has
// none.
// Linux only (elsewhere always null).
void* MapSlab(size_t size);
void UnmapSlab(void* base, size_t size);

class SlabMaker {
public:
    // Keeps up to ahead slabs of size bytes ready.
    SlabMaker(size_t size, size_t ahead);
    ~SlabMaker();
    SlabMaker(const SlabMaker&) = delete;
    SlabMaker& operator=(const SlabMaker&) = delete;

    size_t Size() const { return size_; }
    // A ready slab (now owned by the caller, to be given back with
    // UnmapSlab), or null when none is ready.
    void* Take();

private:
    void Run();

    const size_t size_;
    const size_t ahead_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<void*> ready_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace hl7host
