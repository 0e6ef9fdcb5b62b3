// PropertyMap: the document properties recorded while parsing. Keys are
// unique; storing under a present key replaces its value; nothing is removed
// while the document is open. Walking the map visits the keys in plain
// byte-wise order (bytes compared as unsigned values, a prefix first), so
// "PID(1)--" comes before "PID--".
//
// A renderer stores a property for every keyed field of every segment, and
// without message numbering the same few hundred keys come back in every
// message. Lookups therefore go through a hash index; the byte order is
// made once, when the map is first walked after a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl7 {

class PropertyMap {
public:
    struct Entry {
        std::string key;
        std::string value;
    };

    class Iterator {
    public:
        Iterator(const PropertyMap* map, size_t at) : map_(map), at_(at) {}
        const Entry& operator*() const { return map_->entries_[map_->order_[at_]]; }
        const Entry* operator->() const { return &**this; }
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

    void Set(std::string_view key, std::string_view value);

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    // The value stored under key, or null.
    const std::string* Find(std::string_view key) const;

    // In byte-wise key order.
    Iterator begin() const;
    Iterator end() const { return Iterator(this, entries_.size()); }

private:
    static uint64_t Hash(std::string_view key);
    // The slot of key in the index, or the empty slot where it would go.
    size_t Probe(std::string_view key, uint64_t hash) const;
    void Grow();

    std::vector<Entry> entries_;    // in order of first store
    std::vector<uint32_t> slots_;   // index into entries_ + 1; 0 = empty
    std::vector<uint64_t> hashes_;  // hash of each entry's key
    mutable std::vector<uint32_t> order_;  // entries_ in key order
    mutable bool ordered_ = true;
};

}  // namespace hl7
