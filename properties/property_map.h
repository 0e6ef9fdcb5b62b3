// PropertyMap: the document properties recorded while parsing. Keys are
// unique; storing under a present key replaces its value; nothing is removed
// while the document is open. Walking the map visits the keys in plain
// byte-wise order (bytes compared as unsigned values, a prefix first), so
// "PID(1)--" comes before "PID--".
//
// With message numbering a large batch file stores hundreds of thousands of
// properties, each under a key of its own message; without it, the same few
// hundred keys come back in every message. The store is laid out for both:
//   - each key has one record in an arena of a few large blocks: key length
//     (its top bit marks a record left behind by a move), value room, value
//     length (one byte each), the key bytes, the value bytes;
//   - an open-addressing index (linear probing, at most three quarters
//     full, doubled when it would be fuller) finds the record of a key; each
//     slot holds the record's reference and the key's 32-bit hash, so a
//     probe reads a record only when the hashes agree. A value that fits
//     the room of the one before replaces it in place; a longer one moves
//     the property to a new record with room to spare;
//   - the byte order is made once, by a sort, when the map is walked.
// Keys are at most 127 bytes and values at most 255 (the renderers' keys
// are a short prefix and a label, their values at most a 250-byte field).
// Once the stores are over (Seal, at the end of the parse) the index is
// given back, so what the map holds until the document closes is its
// records; a later Set or Find builds the index again from them.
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

    bool Empty() const { return keys_ == 0; }
    // The number of keys.
    size_t Size() const { return keys_; }
    // The value stored under key, if any; none as well when the index has to
    // be built again (after Seal) and its memory cannot be had.
    std::optional<std::string_view> Find(std::string_view key);

    // The stores are over: gives the index back.
    void Seal();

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
    Iterator begin() { return Iterator(this, Order() ? 0 : order_.Size()); }
    Iterator end() const { return Iterator(this, order_.Size()); }

    // Asks the processor to fetch the index slot of key early, once the
    // index has outgrown the processor's caches: a batch file stores most
    // of its keys once each, and every such store would wait for its slot.
    bool IndexOutgrowsCache() const { return index_.Size() > kCachedSlots; }
    void PrefetchSlot(std::string_view key) const {
#if defined(__GNUC__)
        if (IndexOutgrowsCache()) __builtin_prefetch(&index_[Hash(key) & (index_.Size() - 1)], 1);
#else
        (void)key;
#endif
    }

    // Bytes this map holds on the ordinary heap.
    size_t HeapBytes() const;

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr size_t kCachedSlots = size_t{1} << 15;  // 256 KiB of slots

    struct Slot {
        uint32_t ref;   // kEmpty: vacant
        uint32_t hash;
    };

    static uint32_t Hash(std::string_view key);
    const uint8_t* Record(uint32_t ref) const;
    uint8_t* Record(uint32_t ref);
    Entry EntryAt(uint32_t ref) const;
    // Room for a record of size bytes at the arena's end; its reference
    // goes to ref. Null when out of memory.
    uint8_t* Append(uint32_t size, uint32_t& ref);
    // Calls visit(ref) for every live record, in arena order.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) const;
    // The slot of key, or the vacant slot where the probe ended.
    size_t Probe(std::string_view key, uint32_t hash) const;
    // An index of the given number of slots (a power of two) over every
    // key: from the index there is, or from the arena when there is none.
    bool Reindex(size_t slots);
    // An index with room for one more key.
    bool IndexRoomForOneMore();

    HeapArray<uint8_t*> blocks_;  // the arena; the last block is filled
    HeapArray<uint32_t> used_;    // bytes used in each earlier block
    uint32_t lastUsed_ = 0;       // bytes used in the last block
    uint32_t lastSize_ = 0;       // size of the last block
    size_t blockBytes_ = 0;       // sum of the block sizes
    size_t keys_ = 0;             // live records, one per key
    HeapArray<Slot> index_;       // empty before the first store and after Seal
    HeapArray<uint32_t> order_;   // record references in key order
    bool ordered_ = true;
};

}  // namespace hl7
