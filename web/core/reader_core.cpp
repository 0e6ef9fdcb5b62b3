// The package's reader: one document read from bytes in linear memory
// through the module's entry points, with the host kit's pieces (its
// allocator, its memory stream, its record reader) and hl7dump's segment
// builder and decodings, so that what the package shows is what hl7dump
// shows. JavaScript calls the hl7core_* functions below and gets its
// answers as JSON texts (valid UTF-8: the decoders give nothing else).
//
// The token stream is kept whole, chunk after chunk, so that the element
// rows of any segment can be asked for later (a viewer asks for the ones it
// shows). Each segment is decoded with the set in force when it closed, the
// properties with the set ReaderCharset reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hl7dump/charset.h"
#include "hl7dump/segment.h"
#include "hl7reader/host_abi.h"
#include "hostkit/host_allocator.h"
#include "hostkit/module_loader.h"
#include "hostkit/plain_run.h"
#include "hostkit/source_stream.h"
#include "hostkit/token_decoder.h"

#define HL7CORE_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

// A JSON string of valid UTF-8 bytes, runs of plain bytes copied at once.
void AppendJson(std::string& out, const char* bytes, size_t size) {
    out += '"';
    size_t i = 0;
    while (i < size) {
        const size_t run = hostkit::PlainRun<'"', '\\'>(bytes + i, size - i);
        out.append(bytes + i, run);
        i += run;
        if (i == size) break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);  // 0x7F and the bytes of multi-byte characters
        }
        ++i;
    }
    out += '"';
}

void AppendJson(std::string& out, const std::string& text) { AppendJson(out, text.data(), text.size()); }

struct Segment {
    uint32_t chunk;    // where its first record lies
    uint32_t offset;
    uint32_t rows;     // elements below it
    uint32_t name;     // index into the names
    int32_t charset;   // the set its texts are decoded with
};

class Document {
public:
    explicit Document(uint32_t chunkSize) : chunkSize_(chunkSize) {}

    // Reads the size bytes at bytes; false with the message in Error().
    bool Read(const char* bytes, size_t size, uint64_t refuseFrom) {
        hostkit::ModuleLoader loader;  // the module is linked in: any path gives it
        if (!loader.Load("hl7reader")) return Fail(loader.Error());
        const hostkit::ReaderApi& api = loader.Api();
        if (refuseFrom != 0) host_.FailFrom(refuseFrom);
        hostkit::SourceStream stream(bytes, size);
        int32_t created = 0;
        ReaderContext* context = api.create(nullptr, nullptr, &created, host_.Services(), nullptr);
        if (context == nullptr) return Fail("ReaderCreate returned no context");
        bool ok = Open(api, context, stream) && Chunks(api, context) && End(api, context);
        const int destroyed = api.destroy(context);
        bytes_ = stream.Served();
        if (!ok) return false;
        if (destroyed != READER_OK) return Failed("ReaderDestroy", destroyed);
        if (!host_.Errors().empty()) return Fail("the module misused the host allocator: " + host_.Errors().front());
        if (host_.LiveBlocks() != 0) {
            return Fail("the module left " + std::to_string(host_.LiveBlocks()) + " host blocks (" +
                        std::to_string(host_.LiveBytes()) + " bytes) allocated");
        }
        return true;
    }

    // The document's summary: what the page or read() shows besides rows.
    std::string Summary() {
        std::string out = "{\"error\":";
        AppendJson(out, error_);
        out += ",\"kind\":\"";
        out += tokenFault_ ? "TokenStreamError" : "ReadError";
        out += "\",\"bytes\":" + std::to_string(bytes_) + ",\"charset\":{\"code\":" + std::to_string(charset_) +
               ",\"name\":\"" + hostkit::CharsetName(charset_) + "\"},\"decoding\":";
        AppendJson(out, decoders_.Names(charset_));
        out += ",\"chunkCount\":" + std::to_string(chunks_.size()) + ",\"tokenBytes\":" + std::to_string(stream_.size());
        out += ",\"properties\":[";
        for (size_t i = 0; i < properties_.size(); i += 2) {
            if (i != 0) out += ',';
            out += "{\"key\":";
            AppendJson(out, properties_[i]);
            out += ",\"value\":";
            if (propertyNull_[i / 2]) {
                out += "null";
            } else {
                AppendJson(out, properties_[i + 1]);
            }
            out += '}';
        }
        out += "],\"names\":[";
        for (size_t i = 0; i < names_.size(); ++i) {
            if (i != 0) out += ',';
            AppendJson(out, names_[i]);
        }
        out += "],\"segments\":" + std::to_string(segments_.size()) + '}';
        return out;
    }

    // The segments' name indexes and row counts, two words per segment.
    const uint32_t* Layout() {
        layout_.resize(2 * segments_.size());
        for (size_t i = 0; i < segments_.size(); ++i) {
            layout_[2 * i] = segments_[i].name;
            layout_[2 * i + 1] = segments_[i].rows;
        }
        return layout_.data();
    }

    // The elements below segments first .. first+count-1, one array per
    // segment of [depth, name, text or null, [marks]] rows in document order
    // (where an element opens), depth 1 for a field; an element's texts
    // joined.
    std::string Rows(size_t first, size_t count) {
        std::string out = "[";
        for (size_t i = first; i < first + count && i < segments_.size(); ++i) {
            if (i != first) out += ',';
            SegmentRows(segments_[i], out);
        }
        out += ']';
        return out;
    }

    size_t ChunkCount() const { return chunks_.size(); }
    const uint8_t* Chunk(size_t i, size_t& size) const {
        const size_t end = i + 1 < chunks_.size() ? chunks_[i + 1] : stream_.size();
        size = end - chunks_[i];
        return stream_.data() + chunks_[i];
    }
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool Failed(const char* entry, int result) {
        return Fail(std::string(entry) + " failed: " + hostkit::ResultName(result));
    }
    // A fault of the token stream, named by the segment builder's prefix.
    bool TokenFault(bool (*name)(std::string&)) {
        tokenFault_ = true;
        return name(error_);
    }

    bool Open(const hostkit::ReaderApi& api, ReaderContext* context, hostkit::SourceStream& stream) {
        const int opened = api.open(context, nullptr, nullptr, stream.Stream());
        if (opened == READER_ERR_NODATA) return Fail("empty input");
        if (opened != READER_OK) return Failed("ReaderOpen", opened);
        builder_.Reset(false);
        decoders_.Reset();
        return true;
    }

    // Chunks until the module reports 100, each appended to the stream and
    // walked there (so the open segment's bytes lie in one piece).
    bool Chunks(const hostkit::ReaderApi& api, ReaderContext* context) {
        std::vector<uint8_t> buffer(chunkSize_);
        for (;;) {
            uint32_t count = 0;
            int32_t progress = -1;
            const int result = api.nextChunk(context, buffer.data(), &count, &progress, static_cast<int32_t>(chunkSize_));
            if (result != READER_OK) return Failed("ReaderNextChunk", result);
            if (progress == -1) break;
            if (count > chunkSize_) {
                return Fail("ReaderNextChunk handed over " + std::to_string(count) +
                            " bytes, more than the chunk size " + std::to_string(chunkSize_));
            }
            const char* origin = builder_.Origin();
            const size_t originAt = origin == nullptr ? 0 : static_cast<size_t>(origin - reinterpret_cast<const char*>(stream_.data()));
            const size_t start = stream_.size();
            chunks_.push_back(start);
            stream_.insert(stream_.end(), buffer.data(), buffer.data() + count);
            if (origin != nullptr) builder_.Rebase(reinterpret_cast<const char*>(stream_.data()) + originAt);
            if (!Walk(stream_.data() + start, count, chunks_.size() - 1)) return false;
            if (progress == 100) break;
        }
        if (!builder_.Finish(error_)) return TokenFault(hl7dump::SegmentBuilder::BadStructure);
        return true;
    }

    // Checks the chunk's records with the segment builder and notes where
    // each segment begins, its elements and its character set.
    bool Walk(const uint8_t* data, size_t count, size_t chunk) {
        size_t offset = 0;
        hostkit::RecordView record;
        while (offset < count) {
            const size_t at = offset;
            if (!hostkit::NextRecord(data, count, chunk, offset, record, &error_)) {
                return TokenFault(hl7dump::SegmentBuilder::BadFraming);
            }
            if (!record.known) continue;
            if (record.kind == TOKEN_CHARSET) {
                current_ = static_cast<int32_t>(record.charset);
                decoders_.Switch(current_);
            }
            const bool opens = record.kind == TOKEN_ELEMENT && record.flag == HL7_ELEMENT_OPEN;
            if (opens && builder_.Origin() == nullptr) {
                open_ = Segment{static_cast<uint32_t>(chunk), static_cast<uint32_t>(at), 0, Name(record), 0};
            } else if (opens) {
                ++open_.rows;
            }
            bool done = false;
            if (!builder_.Add(record, chunk, done, error_)) {
                return TokenFault(hl7dump::SegmentBuilder::BadStructure);
            }
            if (done) {
                decoders_.ForSegment();
                open_.charset = current_;
                segments_.push_back(open_);
                builder_.Clear();
            }
        }
        return true;
    }

    uint32_t Name(const hostkit::RecordView& record) {
        std::string name;
        decoders_.ForProperties(CHARSET_ASCII).Decode(record.bytes, record.size, name);
        const auto found = nameIndex_.emplace(name, static_cast<uint32_t>(names_.size()));
        if (found.second) names_.push_back(name);
        return found.first->second;
    }

    // The export, checked and decoded, then given back; ReaderCharset.
    bool End(const hostkit::ReaderApi& api, ReaderContext* context) {
        HostPropertiesRecord record;
        std::memset(&record, 0, sizeof record);
        const int exported = api.properties(context, &record, 0);
        int32_t stored = -1;
        charset_ = api.charset(context, &stored);
        bool ok = true;
        if (exported == READER_OK) {
            ok = record.list != nullptr ? Properties(*record.list)
                                        : Fail("ReaderProperties reported READER_OK but stored no list");
        } else if (exported != READER_ERR_INVALID) {  // READER_ERR_INVALID: no properties
            ok = Failed("ReaderProperties", exported);
        }
        if (record.list != nullptr) {
            const int givenBack = api.properties(context, &record, 1);
            if (ok && givenBack != READER_OK) ok = Failed("ReaderProperties (give back)", givenBack);
        }
        return ok;
    }

    bool Properties(const PropertyList& list) {
        if (list.count < 0 || (list.count > 0 && list.entries == nullptr)) {
            return Fail("ReaderProperties exported a malformed list (count " + std::to_string(list.count) + ")");
        }
        hl7dump::TextDecoder& decoder = decoders_.ForProperties(charset_);
        for (int32_t i = 0; i < list.count; ++i) {
            const PropertyEntry& entry = list.entries[i];
            if (entry.key == nullptr) {
                return Fail("ReaderProperties exported entry " + std::to_string(i) + " without a key");
            }
            properties_.emplace_back();
            decoder.Decode(entry.key, std::strlen(entry.key), properties_.back());
            properties_.emplace_back();
            const bool none = entry.value == nullptr;
            if (!none) decoder.Decode(entry.value, std::strlen(entry.value), properties_.back());
            propertyNull_.push_back(none);
        }
        return true;
    }

    // The rows of one segment, itself first (depth 0): records read again
    // from where it begins (checked when the document was read).
    void SegmentRows(const Segment& segment, std::string& out) {
        hl7dump::TextDecoder& decoder = decoders_.ForProperties(segment.charset);
        rows_.clear();
        open_rows_.clear();
        size_t chunk = segment.chunk;
        size_t offset = segment.offset;
        hostkit::RecordView record;
        std::string unused;
        do {
            size_t size = 0;
            const uint8_t* data = Chunk(chunk, size);
            if (offset >= size) {
                ++chunk;
                offset = 0;
                continue;
            }
            hostkit::NextRecord(data, size, chunk, offset, record, &unused);
            if (!record.known) continue;
            if (record.kind == TOKEN_ELEMENT && record.flag == HL7_ELEMENT_OPEN) {
                open_rows_.push_back(rows_.size());
                rows_.emplace_back();
                Row& row = rows_.back();
                row.depth = open_rows_.size() - 1;
                decoder.Decode(record.bytes, record.size, row.name);
            } else if (record.kind == TOKEN_ELEMENT) {
                open_rows_.pop_back();
            } else if (record.kind == TOKEN_TEXT) {
                // The element's text records are joined before they are
                // decoded, as hl7dump joins them: the module splits a long
                // text where a chunk ends, which may be inside a character.
                Row& row = rows_[open_rows_.back()];
                row.raw.append(record.bytes, record.size);
                row.hasText = true;
            } else if (record.kind == TOKEN_MARK) {
                Row& row = rows_[open_rows_.back()];
                if (!row.marks.empty()) row.marks += ',';
                row.marks += std::to_string(record.flag);
            }
        } while (!open_rows_.empty());
        for (Row& row : rows_) {
            if (row.hasText) decoder.Decode(row.raw, row.text);
        }
        out += '[';
        for (size_t i = 0; i < rows_.size(); ++i) {
            const Row& row = rows_[i];
            if (i != 0) out += ',';
            out += '[' + std::to_string(row.depth) + ',';
            AppendJson(out, row.name);
            out += ',';
            if (row.hasText) {
                AppendJson(out, row.text);
            } else {
                out += "null";
            }
            out += ",[" + row.marks + "]]";
        }
        out += ']';
    }

    struct Row {
        size_t depth = 0;
        std::string name, raw, text, marks;  // raw: the text records' bytes, joined
        bool hasText = false;
    };
    std::vector<Row> rows_;
    std::vector<size_t> open_rows_;  // the row of each open element

    hostkit::HostAllocator host_{hostkit::HostAllocator::Mode::kLean};
    const uint32_t chunkSize_;
    std::vector<uint8_t> stream_;    // every chunk, in order
    std::vector<size_t> chunks_;     // where each chunk begins in stream_
    hl7dump::SegmentBuilder builder_;
    hl7dump::DocumentDecoders decoders_;
    int32_t current_ = CHARSET_ASCII;
    Segment open_{};
    std::vector<Segment> segments_;
    std::vector<std::string> names_;
    std::map<std::string, uint32_t> nameIndex_;
    std::vector<std::string> properties_;  // key, value, key, value, ...
    std::vector<bool> propertyNull_;
    std::vector<uint32_t> layout_;
    uint64_t bytes_ = 0;
    int32_t charset_ = CHARSET_UNKNOWN;
    std::string error_;
    bool tokenFault_ = false;
};

// The last answer of each kind handed to JavaScript lives here until the
// next call.
std::string answer;

const char* Answer(std::string text) {
    answer = std::move(text);
    return answer.data();
}

}  // namespace

// A block of size bytes for the document's bytes; null when there is no room.
HL7CORE_EXPORT void* hl7core_alloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
HL7CORE_EXPORT void hl7core_free(void* block) { std::free(block); }

// Reads the size bytes at bytes (and frees them) in chunks of chunkSize;
// refuseFrom, when not 0, makes the host allocator refuse its requests from
// that one on. Never null: a failure is named in the summary.
HL7CORE_EXPORT Document* hl7core_open(char* bytes, uint32_t size, uint32_t chunkSize, uint32_t refuseFrom) {
    auto* document = new Document(chunkSize);
    document->Read(bytes, size, refuseFrom);
    std::free(bytes);
    return document;
}

HL7CORE_EXPORT void hl7core_close(Document* document) { delete document; }

// The answers: a JSON text at the address returned, hl7core_answer_size bytes.
HL7CORE_EXPORT const char* hl7core_summary(Document* document) { return Answer(document->Summary()); }
HL7CORE_EXPORT const char* hl7core_rows(Document* document, uint32_t first, uint32_t count) {
    return Answer(document->Rows(first, count));
}
HL7CORE_EXPORT uint32_t hl7core_answer_size() { return static_cast<uint32_t>(answer.size()); }

// The segments' name indexes and row counts, two words per segment.
HL7CORE_EXPORT const uint32_t* hl7core_layout(Document* document) { return document->Layout(); }

// Chunk i of the token stream: its address, and its size at *size.
HL7CORE_EXPORT const uint8_t* hl7core_chunk(Document* document, uint32_t i, uint32_t* size) {
    size_t bytes = 0;
    const uint8_t* data = i < document->ChunkCount() ? document->Chunk(i, bytes) : nullptr;
    *size = static_cast<uint32_t>(bytes);
    return data;
}
