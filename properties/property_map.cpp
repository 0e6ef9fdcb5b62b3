#include "properties/property_map.h"

#include <algorithm>
#include <cstring>

namespace hl7 {

uint64_t PropertyMap::Hash(std::string_view key) {
    // Eight bytes at a time: keys are a short prefix and a label.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    const char* p = key.data();
    size_t left = key.size();
    for (; left >= 8; p += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

size_t PropertyMap::Probe(std::string_view key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return i;
        const uint32_t at = slot - 1;
        if (hashes_[at] == hash && entries_[at].key == key) return i;
    }
}

void PropertyMap::Grow() {
    std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t at = 0; at < entries_.size(); ++at) {
        size_t i = static_cast<size_t>(hashes_[at]) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = at + 1;
    }
    slots_.swap(slots);
}

void PropertyMap::Set(std::string_view key, std::string_view value) {
    // Kept at most half full, so probing always meets an empty slot.
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const uint64_t hash = Hash(key);
    const size_t i = Probe(key, hash);
    if (slots_[i] != 0) {
        entries_[slots_[i] - 1].value.assign(value.data(), value.size());
        return;
    }
    // Everything that can fail is done before the entry becomes visible;
    // room grows geometrically, as push_back alone would grow it.
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() * 2 + 16);
    if (hashes_.size() == hashes_.capacity()) hashes_.reserve(hashes_.size() * 2 + 16);
    Entry entry{std::string(key), std::string(value)};
    entries_.push_back(std::move(entry));
    hashes_.push_back(hash);
    slots_[i] = static_cast<uint32_t>(entries_.size());
    ordered_ = false;
}

const std::string* PropertyMap::Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const uint32_t slot = slots_[Probe(key, Hash(key))];
    return slot == 0 ? nullptr : &entries_[slot - 1].value;
}

namespace {

// The first eight bytes of a key from offset `at`, as a big-endian number and
// padded with zeros: comparing these numbers never contradicts byte-wise
// order (a padded zero sorts like the end of a shorter key), and only equal
// numbers need the strings themselves.
uint64_t PrefixWord(const std::string& key, size_t at) {
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) {
        word <<= 8;
        if (at + i < key.size()) word |= static_cast<unsigned char>(key[at + i]);
    }
    return word;
}

}  // namespace

PropertyMap::Iterator PropertyMap::begin() const {
    if (!ordered_ || order_.size() != entries_.size()) {
        // With message numbering every message adds its own keys, hundreds of
        // thousands in a large batch; most comparisons are decided by the
        // first sixteen bytes ("msg1234:PID(1)--").
        struct Keyed {
            uint64_t first, second;
            uint32_t at;
        };
        std::vector<Keyed> keyed(entries_.size());
        for (uint32_t i = 0; i < keyed.size(); ++i) {
            keyed[i] = Keyed{PrefixWord(entries_[i].key, 0), PrefixWord(entries_[i].key, 8), i};
        }
        // std::string compares through char_traits<char>, which orders bytes
        // as unsigned values.
        std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
            if (a.first != b.first) return a.first < b.first;
            if (a.second != b.second) return a.second < b.second;
            return entries_[a.at].key < entries_[b.at].key;
        });
        order_.resize(entries_.size());
        for (size_t i = 0; i < keyed.size(); ++i) order_[i] = keyed[i].at;
        ordered_ = true;
    }
    return Iterator(this, 0);
}

}  // namespace hl7
