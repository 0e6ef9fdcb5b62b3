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
//   - the index is one array of 32-bit record references, open addressing
//     on a hash of the key, at most three quarters full;
//   - the byte order is made once, when the map is first walked after a
//     change, as one more array of references.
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
    bool Order() const;
    // The i-th entry in key order; REQUIRES: Order() succeeded since the last
    // store, i < Size().
    Entry At(size_t i) const { return EntryAt(order_[i]); }

    // In byte-wise key order; an empty walk when the order cannot be made.
    Iterator begin() const { return Iterator(this, Order() ? 0 : count_); }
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
    // An index twice as large (64 slots at first); false when out of memory.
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
    HeapArray<uint32_t> slots_;   // record references; kEmpty = free
    size_t count_ = 0;
    mutable HeapArray<uint32_t> order_;  // record references in key order
    mutable bool ordered_ = true;
};

}  // namespace hl7
