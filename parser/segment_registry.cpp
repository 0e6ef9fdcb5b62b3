/*
 * Keeps segment handlers in a small sorted array: registration inserts by packed key, so that
 * lookup can halve the range instead of scanning.
 */
#include "parser/segment_registry.h"

#include <utility>

namespace hl7 {

uint32_t SegmentRegistry::PackId(const char* id) {
    const auto* b = reinterpret_cast<const unsigned char*>(id);
    // "MSH" packs to 0x4D5348.
    return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | uint32_t{b[2]};
}

bool SegmentRegistry::Register(const char* id, HeapPtr<CBaseSegment> handler) {
    if (size_ == kCapacity || id[0] == '\0' || id[1] == '\0' || id[2] == '\0') return false;
    const uint32_t key = PackId(id);
    int at = 0;
    while (at < size_ && entries_[at].key < key) ++at;
    if (at < size_ && entries_[at].key == key) return false;
    // Runs from the top down, so each entry moves into a slot already vacated and no handler is
    // overwritten.
    for (int i = size_; i > at; --i) entries_[i] = std::move(entries_[i - 1]);
    entries_[at].key = key;
    entries_[at].handler = std::move(handler);
    ++size_;
    return true;
}

CBaseSegment* SegmentRegistry::Find(const char* id) const {
    // A NUL ends the key early; no three-byte ID can then match.
    if (id[0] == '\0' || id[1] == '\0' || id[2] == '\0') return nullptr;
    const uint32_t key = PackId(id);
    int lo = 0, hi = size_;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (entries_[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    // lo is now the first key not below the wanted one, or size_ when all are smaller, hence the
    // bound test first.
    return lo < size_ && entries_[lo].key == key ? entries_[lo].handler.get() : nullptr;
}

void SegmentRegistry::Clear() {
    for (int i = 0; i < size_; ++i) entries_[i].handler.reset();
    // Old keys stay in the array, but at size zero no lookup reaches them.
    size_ = 0;
}

}  // namespace hl7
