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

}  // namespace

void SegmentBuilder::Reset(bool collect) {
    collect_ = collect;
    open_.clear();
    Clear();
}

void SegmentBuilder::Clear() {
    nodes_.clear();
    names_.clear();
    texts_.clear();
}

bool SegmentBuilder::Add(const hl7host::RecordView& r, size_t chunk, bool& segmentDone,
                         std::string& error) {
    segmentDone = false;
    if (!r.known) return true;  // a kind this host does not know: skipped by its length
    switch (r.kind) {
        case TOKEN_ELEMENT: {
            if (r.flag == HL7_ELEMENT_OPEN) {
                Open entry{nodes_.size(), names_.size(), r.size};
                names_.append(r.bytes, r.size);
                if (collect_) {
                    if (!open_.empty()) ++nodes_[open_.back().node].children;
                    Node node;
                    node.name = entry.name;
                    node.nameSize = r.size;
                    node.depth = open_.size();
                    nodes_.push_back(node);
                }
                open_.push_back(entry);
                return true;
            }
            if (open_.empty())
                return Fail(error, chunk, r.offset,
                            "close of \"" + std::string(r.bytes, r.size) + "\" with no element open");
            const Open& top = open_.back();
            if (top.nameSize != r.size ||
                (r.size > 0 && std::memcmp(names_.data() + top.name, r.bytes, r.size) != 0))
                return Fail(error, chunk, r.offset,
                            "close of \"" + std::string(r.bytes, r.size) + "\" while \"" +
                                names_.substr(top.name, top.nameSize) + "\" is open");
            if (collect_) {
                nodes_[top.node].end = nodes_.size();
            } else {
                names_.resize(top.name);
            }
            open_.pop_back();
            segmentDone = open_.empty();
            return true;
        }
        case TOKEN_TEXT: {
            if (open_.empty()) return Fail(error, chunk, r.offset, "text outside every element");
            if (!collect_) return true;
            Node& node = nodes_[open_.back().node];
            if (node.hasText && node.text + node.textSize != texts_.size()) {
                // Text again after a child's text: move this element's text
                // to the end, where the new part can join it.
                const size_t moved = texts_.size();
                texts_.resize(moved + node.textSize);
                std::memmove(&texts_[moved], texts_.data() + node.text, node.textSize);
                node.text = moved;
            } else if (!node.hasText) {
                node.text = texts_.size();
            }
            texts_.append(r.bytes, r.size);
            node.textSize += r.size;
            node.hasText = true;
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
    error = "element \"" + names_.substr(open_.back().name, open_.back().nameSize) + "\" never closed";
    return false;
}

}  // namespace hl7dump
