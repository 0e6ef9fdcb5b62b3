// SegmentRegistry: the handlers of a document keyed by their three-character
// segment ID, kept in ascending byte order of the IDs. The registry owns the
// handlers. Lookup compares the three ID bytes as one packed word, so the
// dispatch loop builds no string per line.
#pragma once

#include <array>
#include <cstdint>

#include "base/heap.h"
#include "segments/base_segment.h"

namespace hl7 {

class SegmentRegistry {
public:
    static constexpr int kCapacity = 11;

    // Stores a handler under id (three bytes). False when the id is taken or
    // the registry is full; the handler is then destroyed.
    bool Register(const char* id, HeapPtr<CBaseSegment> handler);

    // The handler for the three bytes at id, or null. An ID holding a NUL
    // byte never matches, since every key is three non-NUL bytes.
    CBaseSegment* Find(const char* id) const;

    int Size() const { return size_; }
    // Handlers in ascending order of their IDs.
    CBaseSegment* At(int i) const { return entries_[i].handler.get(); }
    uint32_t KeyAt(int i) const { return entries_[i].key; }

    // Destroys the handlers in registry order.
    void Clear();

    ~SegmentRegistry() { Clear(); }

    static uint32_t PackId(const char* id);

private:
    struct Entry {
        uint32_t key = 0;  // big-endian packing: numeric order is byte order
        HeapPtr<CBaseSegment> handler;
    };
    std::array<Entry, kCapacity> entries_;
    int size_ = 0;
};

}  // namespace hl7
