// HostAllocator: see host_allocator.h.
//
// The module calls allocate(&services.allocatorState, size) and
// free(&services.allocatorState, block): the first argument is the address of
// the state slot, and the slot holds the HostAllocator, so each thunk loads the
// object from that slot.
#include "hostkit/host_allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace hostkit {

namespace {

constexpr size_t kSlabSize = 4u << 20;
constexpr size_t kHeader = 16;
constexpr uint32_t kLive = 0x4556494C;   // "LIVE"
constexpr uint32_t kFreed = 0x45455246;  // "FREE"
// Slabs kept when a document ends; the rest go back to the system.
constexpr size_t kKeptBytes = 256u << 20;

struct Header {
    uint32_t size;
    uint32_t state;
    uint64_t reserved;
};
static_assert(sizeof(Header) == kHeader, "block header");

constexpr unsigned char kFreshByte = 0xA5;
constexpr unsigned char kFreedByte = 0xDD;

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

HostAllocator::HostAllocator(Mode mode) : mode_(mode) {
    std::memset(&services_, 0, sizeof services_);
    services_.allocatorState = this;
    services_.allocate = &HostAllocator::AllocateThunk;
    services_.release = &HostAllocator::FreeThunk;
}

HostAllocator::~HostAllocator() {
    for (auto& entry : live_) std::free(const_cast<void*>(entry.first));
    for (const Slab& slab : slabs_) FreeSlab(slab);
}

void HostAllocator::FreeSlab(const Slab& slab) {
    if (slab.mapped) {
        UnmapSlab(slab.base, slab.size);
    } else {
        std::free(slab.base);
    }
}

void HostAllocator::FailAt(uint64_t n) { failAt_ = n == 0 ? 0 : allocations_ + n; }

void HostAllocator::FailFrom(uint64_t n) { failFrom_ = n == 0 ? 0 : allocations_ + n; }

void HostAllocator::ResetCounts() {
    errors_.clear();
    badFrees_ = 0;
    allocations_ = 0;
    failures_ = 0;
    frees_ = 0;
    failAt_ = failFrom_ = 0;
    peakBytes_ = liveBytes_;
}

void* HL7READER_CALL HostAllocator::AllocateThunk(void* state, uint32_t size) {
    return static_cast<HostAllocator*>(*static_cast<void**>(state))->Allocate(size);
}

void HL7READER_CALL HostAllocator::FreeThunk(void* state, void* block) {
    static_cast<HostAllocator*>(*static_cast<void**>(state))->Release(block);
}

void HostAllocator::Error(std::string what) {
    // A lean host keeps the first few: they tell the story.
    if (mode_ == Mode::kTracked || errors_.size() < 16) errors_.push_back(std::move(what));
}

void HostAllocator::BadFree(const char* what, const void* block) {
    ++badFrees_;
    char text[96];
    std::snprintf(text, sizeof text, "%s %p", what, block);
    Error(text);
}

bool HostAllocator::AddSlab(size_t size) {
    Slab slab;
    slab.size = size;
    if (void* p = MapSlab(size)) {
        slab.base = static_cast<unsigned char*>(p);
        slab.mapped = true;
    } else {
        slab.base = static_cast<unsigned char*>(std::malloc(size));
    }
    if (slab.base == nullptr) return false;
    slabs_.push_back(slab);
    const size_t index = slabs_.size() - 1;
    auto at = std::lower_bound(byBase_.begin(), byBase_.end(), index, [&](size_t a, size_t b) {
        return slabs_[a].base < slabs_[b].base;
    });
    byBase_.insert(at, index);
    return true;
}

void* HostAllocator::Allocate(uint32_t size) {
    const uint64_t number = ++allocations_;  // 1-based request number
    if (size > largest_) largest_ = size;
    if (size == 0) {
        // The module never needs an empty block; refusing it makes the
        // request show up as a failure as well as an error.
        Error("allocation of 0 bytes (request " + std::to_string(number) + ")");
        ++failures_;
        return nullptr;
    }
    if (size >= HL7_OVERSIZE_REQUEST || size > limit_ || (failAt_ != 0 && number == failAt_) ||
        (failFrom_ != 0 && number >= failFrom_)) {
        ++failures_;
        return nullptr;
    }
    void* block = nullptr;
    if (mode_ == Mode::kLean) {
        block = Carve(size);
    } else if ((block = std::malloc(size)) != nullptr) {
        std::memset(block, kFreshByte, size);
        freed_.erase(block);  // malloc may hand an address out again
        live_.emplace(block, size);
    }
    if (block == nullptr) {
        ++failures_;
        return nullptr;
    }
    ++liveBlocks_;
    liveBytes_ += size;
    if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
    return block;
}

void* HostAllocator::Carve(uint32_t size) {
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
    return p + kHeader;
}

const HostAllocator::Slab* HostAllocator::Owner(const unsigned char* p) const {
    // The last slab whose base is at or below p.
    auto after = std::upper_bound(byBase_.begin(), byBase_.end(), p,
                                  [&](const unsigned char* q, size_t i) { return q < slabs_[i].base; });
    if (after == byBase_.begin()) return nullptr;
    const Slab& slab = slabs_[*(after - 1)];
    return p < slab.base + slab.used ? &slab : nullptr;
}

size_t HostAllocator::BlockSize(const void* block) const {
    if (mode_ == Mode::kTracked) {
        auto found = live_.find(block);
        return found == live_.end() ? 0 : found->second;
    }
    const auto* p = static_cast<const unsigned char*>(block);
    const Slab* slab = Owner(p);
    if (slab == nullptr || p < slab->base + kHeader || (static_cast<size_t>(p - slab->base) % kHeader) != 0)
        return 0;
    Header header;
    std::memcpy(&header, p - kHeader, sizeof header);
    return header.state == kLive ? header.size : 0;
}

void HostAllocator::Release(void* block) {
    if (block == nullptr) {
        ++badFrees_;
        Error("free of a null pointer");
        return;
    }
    size_t size = 0;
    if (mode_ == Mode::kTracked) {
        auto found = live_.find(block);
        if (found == live_.end()) {
            // Never touch the block: it is either back in malloc or not ours.
            BadFree(freed_.count(block) != 0 ? "double free of" : "free of an unknown pointer", block);
            return;
        }
        size = found->second;
        std::memset(block, kFreedByte, size);
        live_.erase(found);
        freed_.insert(block);
        std::free(block);
    } else {
        size = BlockSize(block);
        if (size == 0) {
            unsigned char* p = static_cast<unsigned char*>(block);
            const Slab* slab = Owner(p);
            Header header{0, 0, 0};
            if (slab != nullptr && p >= slab->base + kHeader &&
                (static_cast<size_t>(p - slab->base) % kHeader) == 0)
                std::memcpy(&header, p - kHeader, sizeof header);
            BadFree(header.state == kFreed ? "double free of" : "free of an unknown pointer", block);
            return;
        }
        Header header{static_cast<uint32_t>(size), kFreed, 0};
        std::memcpy(static_cast<unsigned char*>(block) - kHeader, &header, sizeof header);
    }
    ++frees_;
    --liveBlocks_;
    liveBytes_ -= size;
    if (mode_ == Mode::kLean && liveBlocks_ == 0) {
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

}  // namespace hostkit
