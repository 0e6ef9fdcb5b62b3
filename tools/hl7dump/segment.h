// The token stream gathered one segment (top-level element) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/token_decoder.h"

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
    std::string texts_;
};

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
