// SegmentBuilder: the element structure of the token stream, checked as it
// comes, with the messages the host kit's tree builder gives.
#include "segment.h"

#include <cstdio>
#include <cstring>

#include "hl7reader/host_abi.h"

namespace hl7dump {

namespace {

// The longest prefix, with two 20-digit numbers, takes 57 bytes with its terminator, so where
// holds it.
bool Fail(std::string& error, size_t chunk, size_t offset, const std::string& what) {
    char where[64];
    std::snprintf(where, sizeof where, "chunk %zu offset %zu: ", chunk, offset);
    error = where + what;
    return false;
}

}  // namespace

void SegmentBuilder::Reset(bool collect) {
    collect_ = collect;
    depth_ = 0;
    origin_ = nullptr;
    Clear();
}

// Entries in nodes_ stay as they are, since OpenElement writes every field anew. depth_ is left
// alone; only Reset drops open elements.
void SegmentBuilder::Clear() {
    nodeCount_ = 0;
    texts_.clear();
    textsEnd_ = 0;
}

bool SegmentBuilder::BadClose(const hostkit::RecordView& r, size_t chunk,
                              std::string& error) const {
    const std::string name(r.bytes, r.size);
    if (depth_ == 0)
        return Fail(error, chunk, r.offset, "close of \"" + name + "\" with no element open");
    return Fail(error, chunk, r.offset,
                "close of \"" + name + "\" while \"" + OpenName(Top()) + "\" is open");
}

bool SegmentBuilder::Outside(const hostkit::RecordView& r, size_t chunk, std::string& error) {
    return Fail(error, chunk, r.offset,
                r.kind == TOKEN_TEXT ? "text outside every element" : "mark outside every element");
}

// Appends a further piece to a node's text. For "ab" then "cd", the first piece is copied to 0 and
// the second to 2, leaving textSize 4 and textsEnd_ 4. If a child then joins 3 bytes, textsEnd_ is
// 7, and more text for the parent first moves its 4 bytes to 7.
void SegmentBuilder::Join(Node& node, const char* bytes, size_t size) {
    if (!node.joined) {
        texts_.resize(textsEnd_ + node.textSize + hostkit::kReadPadding);
        // Until the first join, node.text counts from origin_; from here on it counts from the
        // start of texts_.
        std::memcpy(&texts_[textsEnd_], origin_ + node.text, node.textSize);
        node.text = textsEnd_;
        node.joined = true;
        textsEnd_ += node.textSize;
    } else if (node.text + node.textSize != textsEnd_) {
        // Text again after a child's joined text: move this element's text
        // to the end, where the new part can join it.
        texts_.resize(textsEnd_ + node.textSize + hostkit::kReadPadding);
        // The source address is taken after the resize, which may have moved texts_. The old copy
        // stays unused until Clear.
        std::memmove(&texts_[textsEnd_], texts_.data() + node.text, node.textSize);
        node.text = textsEnd_;
        textsEnd_ += node.textSize;
    }
    // textsEnd_ leaves the padding out, so the next piece overwrites it and fresh room follows.
    texts_.resize(textsEnd_ + size + hostkit::kReadPadding);
    std::memcpy(&texts_[textsEnd_], bytes, size);
    textsEnd_ += size;
    node.textSize += size;
}

bool SegmentBuilder::BadFraming(std::string& error) {
    error = "bad token stream: " + error;
    return false;
}

bool SegmentBuilder::BadStructure(std::string& error) {
    error = "bad element structure: " + error;
    return false;
}

// Grows 0, 64, 192, 448. This may move the nodes, so a Node reference must not be held across it.
void SegmentBuilder::GrowNodes() {
    nodes_.resize(nodes_.size() * 2 + 64);
    nodeRoom_ = nodes_.size();
}

void SegmentBuilder::GrowOpen() {
    open_.resize(open_.size() * 2 + 16);
    openRoom_ = open_.size();
}

// The name is read through origin_, so the caller's buffer must still hold the open segment's
// bytes.
bool SegmentBuilder::Finish(std::string& error) const {
    if (depth_ == 0) return true;
    error = "element \"" + OpenName(Top()) + "\" never closed";
    return false;
}

}  // namespace hl7dump
