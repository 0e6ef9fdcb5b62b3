// The token stream gathered one segment (top-level element) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/token_decoder.h"
#include "hostkit/plain_run.h"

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
// The caller's buffer holds hostkit::kReadPadding bytes after the last
// record, and the joined texts are followed by as many, so every name and
// text may be scanned with hostkit::PlainRunPadded.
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
        uint32_t depth = 0;    // 0 for the segment
        uint32_t end = 0;      // one past the node's subtree
        bool hasText = false;
        bool joined = false;   // the text is in the joined texts
        bool hasChildren = false;  // set when the node closes
    };

    // collect false: only check the element structure (for output that
    // shows no elements).
    void Reset(bool collect);
    // Takes one record of chunk; false with a message on a close that does
    // not match, or a text or mark outside every element. segmentDone is set
    // when the record closed a top-level element; the next Add clears it.
    bool Add(const hostkit::RecordView& record, size_t chunk, bool& segmentDone, std::string& error);
    // Reads every record of a chunk of count bytes with the host kit's
    // record reader and builds the segments from them. charset(code) is
    // called for a TOKEN_CHARSET record, and segmentDone() when a record
    // closed a top-level element (the callback shows the segment and calls
    // Clear). A kind the record format does not define is skipped by its
    // length. False with a message on bad framing or element structure; the
    // records before the bad one are applied.
    template <typename CharsetFn, typename SegmentFn>
    bool Walk(const uint8_t* data, size_t count, size_t chunk, CharsetFn&& charset,
              SegmentFn&& segmentDone, std::string& error) {
        size_t offset = 0;
        hostkit::RecordView record;
        while (offset < count) {
            if (!hostkit::NextRecord(data, count, chunk, offset, record, &error))
                return BadFraming(error);
            if (record.known && record.kind == TOKEN_CHARSET) charset(record.charset);
            bool done = false;
            if (!Add(record, chunk, done, error)) return BadStructure(error);
            if (done) segmentDone();
        }
        return true;
    }
    // Put the kind of fault before a message from the record reader or
    // from Add; both return false.
    static bool BadFraming(std::string& error);
    static bool BadStructure(std::string& error);
    // False with a message when an element is still open at the end.
    bool Finish(std::string& error) const;
    // Forgets the finished segment.
    void Clear();

    // The first byte of the open segment's first record; null when no
    // element is open. Rebase tells where those bytes are now.
    const char* Origin() const { return depth_ == 0 ? nullptr : origin_; }
    void Rebase(const char* origin) { origin_ = origin; }

    size_t Count() const { return nodeCount_; }
    const Node& At(size_t index) const { return nodes_[index]; }
    const char* Name(const Node& node) const { return origin_ + node.name; }
    const char* Text(const Node& node) const {
        return (node.joined ? texts_.data() : origin_) + node.text;
    }

private:
    // The rare paths, kept out of line so that Add stays small: the
    // messages, and a text that must be joined.
    bool BadClose(const hostkit::RecordView& record, size_t chunk, std::string& error) const;
    static bool Outside(const hostkit::RecordView& record, size_t chunk, std::string& error);
    void Join(Node& node, const char* bytes, size_t size);

    // The tree updates of Add. Close is called only once
    // Closes has said yes; it returns whether the segment is done.
    template <bool kCollect>
    void OpenElement(const char* name, uint32_t size);
    bool Closes(const char* name, uint32_t size) const {
        return depth_ != 0 && Top().nameSize == size &&
               hostkit::SameBytes(origin_ + Top().name, name, size);
    }
    template <bool kCollect>
    bool Close();
    void AddText(const char* bytes, size_t size);
    struct Open {
        size_t name;      // offset from the segment's first byte
        uint32_t nameSize;
        uint32_t node;    // index in nodes_ (collecting)
    };
    std::string OpenName(const Open& open) const { return std::string(origin_ + open.name, open.nameSize); }

    bool collect_ = true;
    const char* origin_ = nullptr;
    const Open& Top() const { return open_[depth_ - 1]; }
    // Out of line: the lists grow only while the first segments come.
    void GrowNodes();
    void GrowOpen();

    // Both lists keep their entries from segment to segment and count the
    // ones in use themselves, so that an entry is written once, field by
    // field, with no construction and no capacity check of the vector's own.
    std::vector<Node> nodes_;   // the first nodeCount_ are the segment's
    size_t nodeCount_ = 0;
    size_t nodeRoom_ = 0;       // nodes_.size(), kept apart
    std::vector<Open> open_;    // the first depth_ are the open elements
    size_t depth_ = 0;
    size_t openRoom_ = 0;       // open_.size(), kept apart
    std::string texts_;     // the joined texts, then hostkit::kReadPadding bytes
    size_t textsEnd_ = 0;   // the end of the joined texts
};

template <bool kCollect>
inline void SegmentBuilder::OpenElement(const char* bytes, uint32_t size) {
    // Node and entry are filled where they lie: one built aside and copied
    // in would be read back in wider pieces than it was written, which
    // stalls the copy.
    if (depth_ == 0) origin_ = bytes - HL7_ELEMENT_RECORD_OVERHEAD;
    const size_t name = static_cast<size_t>(bytes - origin_);
    const auto index = static_cast<uint32_t>(nodeCount_);
    if (kCollect) {
        if (nodeCount_ == nodeRoom_) GrowNodes();
        Node& node = nodes_[nodeCount_++];
        node.name = name;
        node.text = 0;
        node.textSize = 0;
        node.nameSize = size;
        node.depth = static_cast<uint32_t>(depth_);
        node.end = 0;
        node.hasText = false;
        node.joined = false;
        node.hasChildren = false;
    }
    if (depth_ == openRoom_) GrowOpen();
    Open& entry = open_[depth_++];
    entry.name = name;
    entry.nameSize = size;
    entry.node = index;
}

template <bool kCollect>
inline bool SegmentBuilder::Close() {
    --depth_;
    if (kCollect) {
        // Its subtree is complete: the nodes after it up to here.
        const uint32_t index = open_[depth_].node;
        Node& node = nodes_[index];
        node.end = static_cast<uint32_t>(nodeCount_);
        node.hasChildren = nodeCount_ > index + 1;
    }
    return depth_ == 0;
}

inline void SegmentBuilder::AddText(const char* bytes, size_t size) {
    if (!collect_) return;
    Node& node = nodes_[Top().node];
    if (node.hasText) {
        Join(node, bytes, size);
        return;
    }
    // The usual case: one text record, read where it lies.
    node.text = static_cast<size_t>(bytes - origin_);
    node.textSize = size;
    node.hasText = true;
}

inline bool SegmentBuilder::Add(const hostkit::RecordView& r, size_t chunk, bool& segmentDone,
                                std::string& error) {
    segmentDone = false;
    if (!r.known) return true;  // a kind this host does not know: skipped by its length
    switch (r.kind) {
        case TOKEN_ELEMENT:
            if (r.flag == HL7_ELEMENT_OPEN) {
                if (collect_) {
                    OpenElement<true>(r.bytes, r.size);
                } else {
                    OpenElement<false>(r.bytes, r.size);
                }
                return true;
            }
            if (!Closes(r.bytes, r.size)) return BadClose(r, chunk, error);
            segmentDone = collect_ ? Close<true>() : Close<false>();
            return true;
        case TOKEN_TEXT:
            if (depth_ == 0) return Outside(r, chunk, error);
            AddText(r.bytes, r.size);
            return true;
        case TOKEN_MARK:
            if (depth_ == 0) return Outside(r, chunk, error);
            return true;
        default:  // TOKEN_CHARSET: the caller switches the decoder
            return true;
    }
}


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
        if (node.hasChildren) {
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
