// The token stream gathered one segment (top-level element) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/token_decoder.h"
#include "plain_run.h"

namespace hl7dump {

// The records of the top-level element in progress, kept as a flat tree in
// document order (each node followed by its subtree) until the element
// closes; then the formatter reads it and Clear() starts the next. Marks are
// passed over.
//
// Names and texts are not copied: a node points into the records
// themselves, which the caller keeps in one buffer from the segment's first
// record on (the chunk walk moves the open segment's bytes to the front of
// its buffer before the next chunk lands after them, and calls Rebase). Only
// a text that must be joined (one split over several records, or an
// element's text that goes on after a child) is copied, into a side buffer
// that keeps its capacity from segment to segment. No heap object per record.
// The caller's buffer holds kReadPadding bytes after the last record, and
// the joined texts are followed by as many, so every name and text may be
// scanned with PlainRunPadded.
//
// A segment is held whole because the character set that an MSH declares in
// MSH-18 holds for the fields before it in the same segment, and because a
// text record may follow an element's children.
class SegmentBuilder {
public:
    struct Node {
        size_t name = 0;       // offset from the segment's first byte
        size_t text = 0;       // offset from the segment's first byte, or into the joined texts
        size_t textSize = 0;
        uint32_t nameSize = 0;
        uint32_t children = 0;
        uint32_t depth = 0;    // 0 for the segment
        uint32_t end = 0;      // one past the node's subtree
        bool hasText = false;
        bool joined = false;   // the text is in the joined texts
    };

    // collect false: only check the element structure (for output that
    // shows no elements).
    void Reset(bool collect);
    // Takes one record of chunk; false with a message on a close that does
    // not match, or a text or mark outside every element. segmentDone is set
    // when the record closed a top-level element; the next Add clears it.
    bool Add(const hl7host::RecordView& record, size_t chunk, bool& segmentDone, std::string& error);
    // False with a message when an element is still open at the end.
    bool Finish(std::string& error) const;
    // Forgets the finished segment.
    void Clear();

    // The first byte of the open segment's first record; null when no
    // element is open. Rebase tells where those bytes are now.
    const char* Origin() const { return open_.empty() ? nullptr : origin_; }
    void Rebase(const char* origin) { origin_ = origin; }

    size_t Count() const { return nodes_.size(); }
    const Node& At(size_t index) const { return nodes_[index]; }
    const char* Name(const Node& node) const { return origin_ + node.name; }
    const char* Text(const Node& node) const {
        return (node.joined ? texts_.data() : origin_) + node.text;
    }

private:
    // The rare paths, kept out of line so that Add stays small: the
    // messages, and a text that must be joined.
    bool BadClose(const hl7host::RecordView& record, size_t chunk, std::string& error) const;
    static bool Outside(const hl7host::RecordView& record, size_t chunk, std::string& error);
    void Join(Node& node, const hl7host::RecordView& record);

    struct Open {
        size_t name;      // offset from the segment's first byte
        uint32_t nameSize;
        uint32_t node;    // index in nodes_ (collecting)
    };
    std::string OpenName(const Open& open) const { return std::string(origin_ + open.name, open.nameSize); }

    bool collect_ = true;
    const char* origin_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<Open> open_;
    std::string texts_;     // the joined texts, then kReadPadding bytes
    size_t textsEnd_ = 0;   // the end of the joined texts
};

namespace detail {

// Whether the size bytes at a and b are the same. Element names are short:
// a word or two compared in place costs less than a call.
inline bool SameBytes(const char* a, const char* b, size_t size) {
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

}  // namespace detail

inline bool SegmentBuilder::Add(const hl7host::RecordView& r, size_t chunk, bool& segmentDone,
                                std::string& error) {
    segmentDone = false;
    if (!r.known) return true;  // a kind this host does not know: skipped by its length
    switch (r.kind) {
        case TOKEN_ELEMENT: {
            if (r.flag == HL7_ELEMENT_OPEN) {
                // Node and entry are filled where they lie: one built
                // aside and copied in would be read back in wider pieces
                // than it was written, which stalls the copy.
                if (open_.empty()) origin_ = r.bytes - HL7_ELEMENT_RECORD_OVERHEAD;
                const size_t name = static_cast<size_t>(r.bytes - origin_);
                const auto index = static_cast<uint32_t>(nodes_.size());
                if (collect_) {
                    if (!open_.empty()) ++nodes_[open_.back().node].children;
                    const auto depth = static_cast<uint32_t>(open_.size());
                    Node& node = nodes_.emplace_back();
                    node.name = name;
                    node.nameSize = r.size;
                    node.depth = depth;
                }
                Open& entry = open_.emplace_back();
                entry.name = name;
                entry.nameSize = r.size;
                entry.node = index;
                return true;
            }
            if (open_.empty() || open_.back().nameSize != r.size ||
                !detail::SameBytes(origin_ + open_.back().name, r.bytes, r.size))
                return BadClose(r, chunk, error);
            if (collect_) nodes_[open_.back().node].end = static_cast<uint32_t>(nodes_.size());
            open_.pop_back();
            segmentDone = open_.empty();
            return true;
        }
        case TOKEN_TEXT: {
            if (open_.empty()) return Outside(r, chunk, error);
            if (!collect_) return true;
            Node& node = nodes_[open_.back().node];
            if (node.hasText) {
                Join(node, r);
                return true;
            }
            // The usual case: one text record, read where it lies.
            node.text = static_cast<size_t>(r.bytes - origin_);
            node.textSize = r.size;
            node.hasText = true;
            return true;
        }
        case TOKEN_MARK:
            if (open_.empty()) return Outside(r, chunk, error);
            return true;
        default:  // TOKEN_CHARSET: the caller switches the decoder
            return true;
    }
}

}  // namespace hl7dump

namespace hl7dump {

// Calls open(node) for every node of the segment in document order and
// close(node) after its subtree; stack is scratch space kept by the caller.
template <typename OpenFn, typename CloseFn>
void WalkSegment(const SegmentBuilder& segment, std::vector<size_t>& stack, OpenFn open,
                 CloseFn close) {
    stack.clear();
    for (size_t i = 0; i < segment.Count(); ++i) {
        while (!stack.empty() && segment.At(stack.back()).end <= i) {
            close(segment.At(stack.back()));
            stack.pop_back();
        }
        const SegmentBuilder::Node& node = segment.At(i);
        open(node, !stack.empty() && stack.back() + 1 != i);
        if (node.children > 0) {
            stack.push_back(i);
        } else {
            close(node);
        }
    }
    while (!stack.empty()) {
        close(segment.At(stack.back()));
        stack.pop_back();
    }
}

}  // namespace hl7dump
