// ArenaHost: slab allocation with per-block headers; see arena_host.h.
#include "hostkit/arena_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace hl7host {

namespace {

constexpr size_t kSlabSize = 4u << 20;
constexpr size_t kHeader = 16;
constexpr uint32_t kLive = 0x4556494C;   // "LIVE"
constexpr uint32_t kFreed = 0x45455246;  // "FREE"
constexpr uint64_t kLimit = 256u << 20;  // the largest request granted
// Slabs kept when a document ends; the rest go back to the system.
constexpr size_t kKeptBytes = 256u << 20;

struct Header {
    uint32_t size;
    uint32_t state;
    uint64_t reserved;
};
static_assert(sizeof(Header) == kHeader, "block header");

size_t RoundUp(size_t n) { return (n + kHeader - 1) & ~(kHeader - 1); }

#if defined(__linux__)
constexpr size_t kHugePage = 2u << 20;
#endif

// size bytes of fresh memory on a huge-page boundary, asked for on huge
// pages where the kernel allows; null where there is no such memory (then
// the slab comes from malloc).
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
    // A slab of 4 MiB is then two page faults' worth of zeroing instead of
    // a thousand faults. Older kernels refuse the request, and their pages
    // fault in one by one.
#  if defined(MADV_HUGEPAGE)
    madvise(slab, size, MADV_HUGEPAGE);
#  endif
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

}  // namespace

ArenaHost::ArenaHost() {
    std::memset(&services_, 0, sizeof services_);
    services_.allocatorState = this;
    services_.allocate = &ArenaHost::AllocateThunk;
    services_.release = &ArenaHost::FreeThunk;
}

ArenaHost::~ArenaHost() {
    for (const Slab& slab : slabs_) FreeSlab(slab);
}

void ArenaHost::FreeSlab(const Slab& slab) {
    if (slab.mapped) {
        UnmapSlab(slab.base, slab.size);
    } else {
        std::free(slab.base);
    }
}

void ArenaHost::ResetCounts() {
    errors_.clear();
    badFrees_ = 0;
    allocations_ = 0;
    peakBytes_ = liveBytes_;
}

void* HL7READER_CALL ArenaHost::AllocateThunk(void* state, uint32_t size) {
    // state is &services_.allocatorState; the slot holds the ArenaHost.
    return static_cast<ArenaHost*>(*static_cast<void**>(state))->Allocate(size);
}

void HL7READER_CALL ArenaHost::FreeThunk(void* state, void* block) {
    static_cast<ArenaHost*>(*static_cast<void**>(state))->Release(block);
}

void ArenaHost::Error(const std::string& what) {
    if (errors_.size() < 16) errors_.push_back(what);  // the first few tell the story
}

bool ArenaHost::AddSlab(size_t size) {
    Slab slab;
    slab.size = size;
    void* p = MapSlab(size);
    if (p != nullptr) {
        slab.base = static_cast<unsigned char*>(p);
        slab.mapped = true;
    }
    if (slab.base == nullptr) slab.base = static_cast<unsigned char*>(std::malloc(size));
    if (slab.base == nullptr) return false;
    slabs_.push_back(slab);
    const size_t index = slabs_.size() - 1;
    auto at = std::lower_bound(byBase_.begin(), byBase_.end(), index, [&](size_t a, size_t b) {
        return slabs_[a].base < slabs_[b].base;
    });
    byBase_.insert(at, index);
    return true;
}

void* ArenaHost::Allocate(uint32_t size) {
    ++allocations_;
    if (size == 0) {
        Error("allocation of 0 bytes (request " + std::to_string(allocations_) + ")");
        return nullptr;
    }
    if (size >= HL7_OVERSIZE_REQUEST || size > kLimit) return nullptr;
    const size_t need = RoundUp(kHeader + size);
    // The first slab from the current one on with room; a new one otherwise.
    while (current_ < slabs_.size() && slabs_[current_].size - slabs_[current_].used < need) {
        ++current_;
    }
    if (current_ == slabs_.size() && !AddSlab(std::max(kSlabSize, need))) return nullptr;
    Slab& slab = slabs_[current_];
    unsigned char* p = slab.base + slab.used;
    slab.used += need;
    Header header{size, kLive, 0};
    std::memcpy(p, &header, sizeof header);
    ++liveBlocks_;
    liveBytes_ += size;
    if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
    return p + kHeader;
}

const ArenaHost::Slab* ArenaHost::Owner(const unsigned char* p) const {
    // The last slab whose base is at or below p.
    auto after = std::upper_bound(byBase_.begin(), byBase_.end(), p,
                                  [&](const unsigned char* q, size_t i) { return q < slabs_[i].base; });
    if (after == byBase_.begin()) return nullptr;
    const Slab& slab = slabs_[*(after - 1)];
    return p < slab.base + slab.used ? &slab : nullptr;
}

void ArenaHost::Release(void* block) {
    char text[96];
    if (block == nullptr) {
        ++badFrees_;
        Error("free of a null pointer");
        return;
    }
    unsigned char* p = static_cast<unsigned char*>(block);
    const Slab* slab = Owner(p);
    Header header{0, 0, 0};
    const bool aligned = slab != nullptr && p >= slab->base + kHeader &&
                         (static_cast<size_t>(p - slab->base) % kHeader) == 0;
    if (aligned) std::memcpy(&header, p - kHeader, sizeof header);
    if (header.state != kLive) {
        ++badFrees_;
        std::snprintf(text, sizeof text, "%s %p",
                      header.state == kFreed ? "double free of" : "free of an unknown pointer", block);
        Error(text);
        return;
    }
    header.state = kFreed;
    std::memcpy(p - kHeader, &header, sizeof header);
    --liveBlocks_;
    liveBytes_ -= header.size;
    if (liveBlocks_ == 0) {
        // Nothing live: every slab is free room again. Beyond what a usual
        // document needs, the slabs go back to the system.
        size_t kept = 0;
        for (Slab& s : slabs_) {
            s.used = 0;
            kept += s.size;
        }
        while (kept > kKeptBytes && slabs_.size() > 1) {
            const Slab last = slabs_.back();
            kept -= last.size;
            FreeSlab(last);
            slabs_.pop_back();
            byBase_.erase(std::find(byBase_.begin(), byBase_.end(), slabs_.size()));
        }
        current_ = 0;
    }
}

}  // namespace hl7host
