// SegmentBuilder: the element structure of the token stream, checked as it
// comes, with the messages the host kit's tree builder gives.
#include "segment.h"

#include <cstdio>
#include <cstring>

#include "hl7reader/host_abi.h"

namespace hl7dump {

namespace {

bool Fail(std::string& error, size_t chunk, size_t offset, const std::string& what) {
    char where[64];
    std::snprintf(where, sizeof where, "chunk %zu offset %zu: ", chunk, offset);
    error = where + what;
    return false;
}

// Whether the size bytes at a and b are the same. Element names are short:
// a word or two compared in place costs less than a call.
bool SameBytes(const char* a, const char* b, size_t size) {
    if (size >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + size - 8, 8);
        std::memcpy(&y, b + size - 8, 8);
        return x == y;
    }
    if (size >= 4) {
        uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + size - 4, 4);
        std::memcpy(&v, b + size - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

void SegmentBuilder::Reset(bool collect) {
    collect_ = collect;
    open_.clear();
    origin_ = nullptr;
    Clear();
}

void SegmentBuilder::Clear() {
    nodes_.clear();
    texts_.clear();
}

bool SegmentBuilder::Add(const hl7host::RecordView& r, size_t chunk, bool& segmentDone,
                         std::string& error) {
    segmentDone = false;
    if (!r.known) return true;  // a kind this host does not know: skipped by its length
    switch (r.kind) {
        case TOKEN_ELEMENT: {
            if (r.flag == HL7_ELEMENT_OPEN) {
                if (open_.empty()) origin_ = r.bytes - HL7_ELEMENT_RECORD_OVERHEAD;
                const Open entry{static_cast<size_t>(r.bytes - origin_), r.size,
                                 static_cast<uint32_t>(nodes_.size())};
                if (collect_) {
                    if (!open_.empty()) ++nodes_[open_.back().node].children;
                    Node node;
                    node.name = entry.name;
                    node.nameSize = r.size;
                    node.depth = static_cast<uint32_t>(open_.size());
                    nodes_.push_back(node);
                }
                open_.push_back(entry);
                return true;
            }
            if (open_.empty())
                return Fail(error, chunk, r.offset,
                            "close of \"" + std::string(r.bytes, r.size) + "\" with no element open");
            const Open& top = open_.back();
            if (top.nameSize != r.size || !SameBytes(origin_ + top.name, r.bytes, r.size))
                return Fail(error, chunk, r.offset,
                            "close of \"" + std::string(r.bytes, r.size) + "\" while \"" +
                                OpenName(top) + "\" is open");
            if (collect_) nodes_[top.node].end = static_cast<uint32_t>(nodes_.size());
            open_.pop_back();
            segmentDone = open_.empty();
            return true;
        }
        case TOKEN_TEXT: {
            if (open_.empty()) return Fail(error, chunk, r.offset, "text outside every element");
            if (!collect_) return true;
            Node& node = nodes_[open_.back().node];
            if (!node.hasText) {
                // The usual case: one text record, read where it lies.
                node.text = static_cast<size_t>(r.bytes - origin_);
                node.textSize = r.size;
                node.hasText = true;
                return true;
            }
            if (!node.joined) {
                const size_t start = texts_.size();
                texts_.append(origin_ + node.text, node.textSize);
                node.text = start;
                node.joined = true;
            } else if (node.text + node.textSize != texts_.size()) {
                // Text again after a child's joined text: move this
                // element's text to the end, where the new part can join it.
                const size_t moved = texts_.size();
                texts_.resize(moved + node.textSize);
                std::memmove(&texts_[moved], texts_.data() + node.text, node.textSize);
                node.text = moved;
            }
            texts_.append(r.bytes, r.size);
            node.textSize += r.size;
            return true;
        }
        case TOKEN_MARK:
            if (open_.empty()) return Fail(error, chunk, r.offset, "mark outside every element");
            return true;
        default:  // TOKEN_CHARSET: the caller switches the decoder
            return true;
    }
}

bool SegmentBuilder::Finish(std::string& error) const {
    if (open_.empty()) return true;
    error = "element \"" + OpenName(open_.back()) + "\" never closed";
    return false;
}

}  // namespace hl7dump
