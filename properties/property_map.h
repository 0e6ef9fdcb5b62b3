// PropertyMap: the document properties recorded while parsing. Keys are
// unique; storing under a present key replaces its value; nothing is removed
// while the document is open. Walking the map visits the keys in plain
// byte-wise order (bytes compared as unsigned values, a prefix first), so
// "PID(1)--" comes before "PID--".
//
// With message numbering a large batch file stores hundreds of thousands of
// properties, so the store is laid out for few allocations and little
// memory per property:
//   - every property is one record in an arena of a few large blocks:
//     key length (its top bit marks a record whose property moved on),
//     value room, value length (one byte each), the key bytes, the value
//     bytes;
//   - the index is one array of five-byte slots, open addressing on a hash
//     of the key, at most three quarters full: a 32-bit record reference
//     and the top byte of the key's hash, so that probing reads almost no
//     record but the one it looks for, and a slot is one memory access;
//   - the byte order is made once, when the map is first walked after a
//     change, as one more array of references. The parse is over by then:
//     the index is given back, lookups search the order, and a later store
//     builds the index again.
// Growing the index and making the order walk the arena from its start, so
// the records are read in the order they lie in memory.
// Keys are at most 127 bytes and values at most 255 (the renderers' keys
// are a short prefix and a label, their values at most a 250-byte field).
//
// Every operation that allocates reports failure by its result, and a
// failed operation leaves the map as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/heap.h"

namespace hl7 {

class PropertyMap {
public:
    static constexpr size_t kMaxKeyLength = 127;
    static constexpr size_t kMaxValueLength = 255;

    struct Entry {
        std::string_view key;
        std::string_view value;
    };

    class Iterator {
    public:
        Iterator(const PropertyMap* map, size_t at) : map_(map), at_(at) {}
        Entry operator*() const { return map_->At(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        const PropertyMap* map_;
        size_t at_;
    };

    PropertyMap() = default;
    ~PropertyMap();
    PropertyMap(const PropertyMap&) = delete;
    PropertyMap& operator=(const PropertyMap&) = delete;

    // False when the memory for it cannot be had, or key or value is longer
    // than its limit; the map is then unchanged.
    bool Set(std::string_view key, std::string_view value);

    bool Empty() const { return count_ == 0; }
    size_t Size() const { return count_; }
    // The value stored under key, if any.
    std::optional<std::string_view> Find(std::string_view key) const;

    // Makes the byte order of the keys, when a store came since the last
    // time; false when the memory for it cannot be had.
    bool Order();
    // The i-th entry in key order; REQUIRES: Order() succeeded since the last
    // store, i < Size().
    Entry At(size_t i) const { return EntryAt(order_[i]); }
    // Asks the processor to fetch the i-th entry's record early: the export
    // reads the records in key order, all over the arena.
    void Prefetch(size_t i) const {
#if defined(__GNUC__)
        if (i < order_.Size()) __builtin_prefetch(Record(order_[i]));
#else
        (void)i;
#endif
    }

    // In byte-wise key order; an empty walk when the order cannot be made.
    Iterator begin() { return Iterator(this, Order() ? 0 : count_); }
    Iterator end() const { return Iterator(this, count_); }

    // Bytes this map holds on the ordinary heap.
    size_t HeapBytes() const;

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;

    static uint64_t Hash(std::string_view key);
    const uint8_t* Record(uint32_t ref) const;
    uint8_t* Record(uint32_t ref);
    Entry EntryAt(uint32_t ref) const;
    // The slot holding key, or the empty slot where it would go.
    size_t Probe(std::string_view key, uint64_t hash) const;
    // An index of at least 64 slots, large enough for one more property;
    // false when out of memory.
    bool Grow();
    // Room for a record of size bytes at the arena's end; its reference
    // goes to ref. Null when out of memory.
    uint8_t* Append(uint32_t size, uint32_t& ref);
    // Calls visit(ref) for every live record, in arena order.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) const;

    HeapArray<uint8_t*> blocks_;  // the arena; the last block is filled
    HeapArray<uint32_t> used_;    // bytes used in each earlier block
    uint32_t lastUsed_ = 0;       // bytes used in the last block
    uint32_t lastSize_ = 0;       // size of the last block
    size_t blockBytes_ = 0;       // sum of the block sizes
    // Slot i: bytes 5i to 5i+3 the record reference (kEmpty = free), byte
    // 5i+4 the top byte of its key's hash.
    static constexpr size_t kSlotBytes = 5;
    uint32_t RefAt(size_t i) const;
    void PutSlot(size_t i, uint32_t ref, uint8_t tag);
    HeapArray<uint8_t> slots_;
    size_t slotCount_ = 0;
    size_t count_ = 0;
    HeapArray<uint32_t> order_;  // record references in key order
    bool ordered_ = true;
};

}  // namespace hl7
