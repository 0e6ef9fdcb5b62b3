// One document through the module's entry points.
//
// The calling order is the one a filter host uses: ReaderCreate with our own
// HostServices; ReaderOpen with a HostStream over the file, which the module
// reads 4096 bytes at a time; ReaderNextChunk into a buffer of one chunk size
// until the module reports progress 100 (the whole parse runs inside the
// first call); ReaderProperties with mode 0 to export the PropertyList into
// the list slot of a host record; ReaderCharset; once the list is formatted,
// ReaderProperties with mode 1 to give it back; ReaderDestroy. The
// HostServices is a tracking allocator, so a block the module fails to give
// back, or gives back twice, is reported as a failure of the module.
//
// Each chunk is walked record by record as soon as it is in the buffer and
// handed to the formatter; records never cross a chunk's end, so nothing of
// a chunk is kept once it is walked but the segment in progress. A record of
// a kind the record format does not define is passed over by its length, as
// the host guide asks of every host. When the output shows nothing that
// comes from the token stream (the properties alone, as text or records), no
// chunk is asked for: the export runs the parse, as it does for a host that
// asks for the properties first. ReaderCharset comes after the export, so it
// reports the set of a parse that has run, whichever call ran it; the properties are
// decoded with it and formatted straight from the module's list, never
// copied.
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>

#include "hostkit/source_stream.h"
#include "input_file.h"
#include "probe.h"

namespace hl7dump {

namespace {

std::string Failed(const char* entry, int result) {
    return std::string(entry) + " failed: " + hostkit::ResultName(result);
}

// Checks the exported list in host memory before it is shown.
bool CheckProperties(const PropertyList* list, std::string& error) {
    if (list->count < 0 || (list->count > 0 && list->entries == nullptr)) {
        error = "ReaderProperties exported a malformed list (count " +
                std::to_string(list->count) + ")";
        return false;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->entries[i].key == nullptr) {
            error = "ReaderProperties exported entry " + std::to_string(i) + " without a key";
            return false;
        }
    }
    return true;
}

// Walks the records of one chunk: each to the formatter first when records
// are shown (its own loop, so that the builder's pass spends nothing on
// them), then every one into the segment builder in one pass, and each
// segment to the formatter as it closes. False with a message on a bad
// record or element structure.
bool WalkChunk(const uint8_t* data, uint32_t count, size_t index, const ReadSettings& settings,
               Workspace& work, Spool& body, std::string& error) {
    DocumentFormatter& formatter = *work.document;
    SegmentBuilder& segment = work.segment;
    if (settings.records) formatter.Records(data, count, index, body);
    return segment.Walk(
        data, count, index,
        [&](uint32_t charset) { work.decoders.Switch(static_cast<int32_t>(charset)); },
        [&]() {
            // The decodings are named from every segment, shown or not.
            TextDecoder& decoder = work.decoders.ForSegment();
            if (settings.segments) formatter.Segment(segment, decoder, body);
            segment.Clear();
        },
        error);
}

// One document's read as its steps, in the order of the entry points: the
// input opened and its stream made (Begin), ReaderCreate (Create),
// ReaderOpen (Open), the chunks (Chunks), the properties and the character
// set (End), and ReaderDestroy with the host's accounting (Finish). Each
// step is false with the message in error; after Create, every way out goes
// through Finish, which destroys the context.
class DocumentRead {
public:
    DocumentRead(const hostkit::ReaderApi& api, const Input& input, const ReadSettings& settings,
                 Workspace& work, DocumentOutput& output, std::string& error)
        : api_(api), input_(input), settings_(settings), work_(work), output_(output), error_(error) {}

    bool Run(uint64_t& bytes) {
        if (!Begin() || !Create()) return false;
        const bool ok = Open() && Chunks() && End();
        const bool finished = Finish(ok);
        bytes = stream_->Served();
        return finished;
    }

private:
    bool Begin() {
        if (!input_.error.empty()) {
            error_ = input_.error;
            return false;
        }
        if (!file_.Open(input_, settings_.timeoutMs, error_)) return false;
        hostkit::HostAllocator& host = work_.host;
        host.ResetCounts();
        blocksBefore_ = host.LiveBlocks();
        bytesBefore_ = host.LiveBytes();
        stream_.emplace(file_.File(), &work_.readBlock);
        stream_->InflateGzip();
        stream_->CountInto(settings_.served, settings_.consumed);
        stream_->WatchServed(&SegmentProbe::Watch, &probe_);
        return true;
    }

    bool Create() {
        int32_t created = 0;
        context_ = api_.create(nullptr, nullptr, &created, work_.host.Services(), nullptr);
        if (context_ != nullptr) return true;
        error_ = "ReaderCreate returned no context";
        output_.memoryShort = true;
        return false;
    }

    // A failed read shows as a short read to the module; say what it was.
    bool ReadFailed() {
        error_ = file_.TimedOut() ? "timed out" : stream_->Error();
        return false;
    }

    bool Open() {
        const int opened = api_.open(context_, nullptr, nullptr, stream_->Stream());
        if (stream_->Failed()) return ReadFailed();
        if (opened == READER_ERR_NODATA) {
            error_ = "empty input";
            return false;
        }
        if (opened != READER_OK) {
            error_ = Failed("ReaderOpen", opened);
            return false;
        }
        DocumentInfo document;
        document.name = input_.path;
        document.display = input_.display;
        document.chunkSize = settings_.chunkSize;
        work_.document->Begin(document, output_.body);
        work_.segment.Reset(settings_.segments);
        work_.decoders.Reset();
        return true;
    }

    // Chunks until the module reports 100 (none when settings.stream is
    // false). A call that hands over nothing leaves the progress as it was:
    // a document without records. Each chunk lands right after the bytes of
    // the segment still open at the end of the one before (carried to the
    // front of the buffer), so that the segment's names and texts lie in one
    // piece of memory; hostkit::kReadPadding bytes after the chunk let them
    // be scanned a block at a time.
    bool Chunks() {
        if (!settings_.stream) return true;
        Spool& body = output_.body;
        const size_t chunkRoom = static_cast<size_t>(settings_.chunkSize) + hostkit::kReadPadding;
        const int32_t chunkSize = settings_.chunkSize;
        std::vector<uint8_t>& buffer = work_.buffer;
        size_t carried = 0;
        if (buffer.size() < chunkRoom) buffer.resize(chunkRoom);
        for (size_t index = 0;; ++index) {
            uint32_t count = 0;
            int32_t progress = -1;
            uint8_t* const data = buffer.data() + carried;
            const int result = api_.nextChunk(context_, data, &count, &progress, chunkSize);
            if (stream_->Failed()) return ReadFailed();
            if (result != READER_OK) {
                error_ = Failed("ReaderNextChunk", result);
                return false;
            }
            if (progress == -1) break;
            if (count > static_cast<uint32_t>(chunkSize)) {
                error_ = "ReaderNextChunk handed over " + std::to_string(count) +
                         " bytes, more than the chunk size " + std::to_string(chunkSize);
                return false;
            }
            work_.document->Chunk(index, count, progress, body);
            if (!WalkChunk(data, count, index, settings_, work_, body, error_)) return false;
            if (!body.Settle(error_)) return false;
            if (settings_.chunkProgress != nullptr) {
                settings_.chunkProgress->store(progress, std::memory_order_relaxed);
            }
            if (progress == 100) break;
            carried = 0;
            if (const char* origin = work_.segment.Origin()) {
                const auto* from = reinterpret_cast<const uint8_t*>(origin);
                carried = static_cast<size_t>(data + count - from);
                if (from != buffer.data()) std::memmove(buffer.data(), from, carried);
                if (buffer.size() < carried + chunkRoom) buffer.resize(carried + chunkRoom);
                work_.segment.Rebase(reinterpret_cast<const char*>(buffer.data()));
            }
        }
        if (!work_.segment.Finish(error_)) {
            SegmentBuilder::BadStructure(error_);
            return false;
        }
        return true;
    }

    // ReaderProperties export and ReaderCharset, the end of the document
    // formatted from the module's list, and the list given back.
    bool End() {
        DocumentEnd end;
        HostPropertiesRecord record;
        std::memset(&record, 0, sizeof record);
        const int exported = api_.properties(context_, &record, 0);
        if (stream_->Failed()) {
            if (record.list != nullptr) api_.properties(context_, &record, 1);
            return ReadFailed();
        }
        end.propertiesResult = exported;
        int32_t stored = -1;
        end.charset = api_.charset(context_, &stored);
        bool listOk = true;
        if (exported == READER_OK) {
            if (record.list == nullptr) {
                error_ = "ReaderProperties reported READER_OK but stored no list";
                listOk = false;
            } else {
                listOk = CheckProperties(record.list, error_);
                if (listOk) end.list = record.list;
            }
        } else if (exported != READER_ERR_INVALID) {  // READER_ERR_INVALID: no properties
            error_ = Failed("ReaderProperties", exported);
            listOk = false;
        }
        // The byte count is final: the module has read the whole input.
        end.bytes = stream_->Served();
        probe_.Finish();
        output_.segmentFound = probe_.Found();
        if (listOk) work_.document->End(end, work_.decoders, output_.head, output_.body);
        // Whatever the export stored goes back, also after a failed export.
        if (record.list != nullptr) {
            const int givenBack = api_.properties(context_, &record, 1);
            if (listOk && givenBack != READER_OK) {
                error_ = Failed("ReaderProperties (give back)", givenBack);
                listOk = false;
            }
        }
        return listOk && output_.body.Settle(error_);
    }

    // Destroys the context, then checks that the module gave every host
    // block back.
    bool Finish(bool ok) {
        const hostkit::HostAllocator& host = work_.host;
        const int destroyed = api_.destroy(context_);
        if (!ok && host.Failures() > 0) output_.memoryShort = true;
        if (ok && destroyed != READER_OK) {
            error_ = Failed("ReaderDestroy", destroyed);
            ok = false;
        }
        if (ok && !host.Errors().empty()) {
            error_ = "the module misused the host allocator: " + host.Errors().front();
            ok = false;
        }
        if (ok && host.LiveBlocks() != blocksBefore_) {
            error_ = "the module left " + std::to_string(host.LiveBlocks() - blocksBefore_) +
                     " host blocks (" + std::to_string(host.LiveBytes() - bytesBefore_) +
                     " bytes) allocated";
            ok = false;
        }
        return ok;
    }

    const hostkit::ReaderApi& api_;
    const Input& input_;
    const ReadSettings& settings_;
    Workspace& work_;
    DocumentOutput& output_;
    std::string& error_;
    InputFile file_;
    std::optional<hostkit::SourceStream> stream_;
    SegmentProbe probe_;
    ReaderContext* context_ = nullptr;
    size_t blocksBefore_ = 0;
    uint64_t bytesBefore_ = 0;
};

}  // namespace

bool ReadDocument(const hostkit::ReaderApi& api, const Input& input, const ReadSettings& settings,
                  Workspace& work, DocumentOutput& output, uint64_t& bytes, std::string& error) {
    bytes = 0;
    output.head.clear();
    output.body.Clear();
    output.memoryShort = false;
    return DocumentRead(api, input, settings, work, output, error).Run(bytes);
}

}  // namespace hl7dump
