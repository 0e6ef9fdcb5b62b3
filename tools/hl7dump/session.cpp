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
// reports the set of a parse that has run on either road; the properties are
// decoded with it and formatted straight from the module's list, never
// copied.
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "hostkit/source_stream.h"
#include "input_file.h"
#include "probe.h"

namespace hl7dump {

namespace {

std::string Failed(const char* entry, int result) {
    return std::string(entry) + " failed: " + hl7host::ResultName(result);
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

}  // namespace

bool ReadDocument(const hl7host::ReaderApi& api, const Input& input, const ReadSettings& settings,
                  Workspace& work, DocumentOutput& output, uint64_t& bytes, std::string& error) {
    bytes = 0;
    output.head.clear();
    output.body.Clear();
    output.memoryShort = false;
    if (!input.error.empty()) {
        error = input.error;
        return false;
    }

    InputFile file;
    if (!file.Open(input, settings.timeoutMs, error)) return false;

    hl7host::ArenaHost& host = work.host;
    host.ResetCounts();
    const size_t blocksBefore = host.LiveBlocks();
    const uint64_t bytesBefore = host.LiveBytes();
    hl7host::SourceStream stream(file.File(), &work.readBlock);
    stream.InflateGzip();
    stream.CountInto(settings.served, settings.consumed);
    SegmentProbe probe;
    stream.WatchServed(&SegmentProbe::Watch, &probe);
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    if (context == nullptr) {
        error = "ReaderCreate returned no context";
        output.memoryShort = true;
        return false;
    }

    // Every path from here on destroys the context, then checks that the
    // module gave every host block back.
    auto finish = [&](bool ok) {
        const int destroyed = api.destroy(context);
        if (!ok && host.Failures() > 0) output.memoryShort = true;
        bytes = stream.Served();
        if (ok && destroyed != READER_OK) {
            error = Failed("ReaderDestroy", destroyed);
            ok = false;
        }
        if (ok && !host.Errors().empty()) {
            error = "the module misused the host allocator: " + host.Errors().front();
            ok = false;
        }
        if (ok && host.LiveBlocks() != blocksBefore) {
            error = "the module left " + std::to_string(host.LiveBlocks() - blocksBefore) +
                    " host blocks (" + std::to_string(host.LiveBytes() - bytesBefore) +
                    " bytes) allocated";
            ok = false;
        }
        return ok;
    };
    // A failed read shows as a short read to the module; say what it was.
    auto readFailed = [&]() {
        error = file.TimedOut() ? "timed out" : stream.Error();
        return finish(false);
    };

    const int opened = api.open(context, nullptr, nullptr, stream.Stream());
    if (stream.Failed()) return readFailed();
    if (opened == READER_ERR_NODATA) {
        error = "empty input";
        return finish(false);
    }
    if (opened != READER_OK) {
        error = Failed("ReaderOpen", opened);
        return finish(false);
    }

    DocumentFormatter& formatter = *work.document;
    Spool& body = output.body;
    DocumentInfo document;
    document.name = input.path;
    document.display = input.display;
    document.chunkSize = settings.chunkSize;
    formatter.Begin(document, body);
    work.segment.Reset(settings.segments);
    work.decoders.Reset();

    if (settings.stream) {
        // Chunks until the module reports 100. A call that hands over nothing
        // leaves the progress as it was: a document without records. Each
        // chunk lands right after the bytes of the segment still open at the
        // end of the one before (carried to the front of the buffer), so that
        // the segment's names and texts lie in one piece of memory;
        // hl7host::kReadPadding bytes after the chunk let them be scanned a
        // block at a time.
        const size_t chunkRoom = static_cast<size_t>(settings.chunkSize) + hl7host::kReadPadding;
        const int32_t chunkSize = settings.chunkSize;
        std::vector<uint8_t>& buffer = work.buffer;
        size_t carried = 0;
        if (buffer.size() < chunkRoom) buffer.resize(chunkRoom);
        for (size_t index = 0;; ++index) {
            uint32_t count = 0;
            int32_t progress = -1;
            uint8_t* const data = buffer.data() + carried;
            const int result = api.nextChunk(context, data, &count, &progress, chunkSize);
            if (stream.Failed()) return readFailed();
            if (result != READER_OK) {
                error = Failed("ReaderNextChunk", result);
                return finish(false);
            }
            if (progress == -1) break;
            if (count > static_cast<uint32_t>(chunkSize)) {
                error = "ReaderNextChunk handed over " + std::to_string(count) +
                        " bytes, more than the chunk size " + std::to_string(chunkSize);
                return finish(false);
            }
            formatter.Chunk(index, count, progress, body);
            if (!WalkChunk(data, count, index, settings, work, body, error)) return finish(false);
            if (!body.Settle(error)) return finish(false);
            if (settings.chunkProgress != nullptr) {
                settings.chunkProgress->store(progress, std::memory_order_relaxed);
            }
            if (progress == 100) break;
            carried = 0;
            if (const char* origin = work.segment.Origin()) {
                const auto* from = reinterpret_cast<const uint8_t*>(origin);
                carried = static_cast<size_t>(data + count - from);
                if (from != buffer.data()) std::memmove(buffer.data(), from, carried);
                if (buffer.size() < carried + chunkRoom) buffer.resize(carried + chunkRoom);
                work.segment.Rebase(reinterpret_cast<const char*>(buffer.data()));
            }
        }
        if (!work.segment.Finish(error)) {
            SegmentBuilder::BadStructure(error);
            return finish(false);
        }
    }

    DocumentEnd end;
    HostPropertiesRecord record;
    std::memset(&record, 0, sizeof record);
    const int exported = api.properties(context, &record, 0);
    if (stream.Failed()) {
        if (record.list != nullptr) api.properties(context, &record, 1);
        return readFailed();
    }
    end.propertiesResult = exported;
    int32_t stored = -1;
    end.charset = api.charset(context, &stored);
    bool listOk = true;
    if (exported == READER_OK) {
        if (record.list == nullptr) {
            error = "ReaderProperties reported READER_OK but stored no list";
            listOk = false;
        } else {
            listOk = CheckProperties(record.list, error);
            if (listOk) end.list = record.list;
        }
    } else if (exported != READER_ERR_INVALID) {  // READER_ERR_INVALID: no properties
        error = Failed("ReaderProperties", exported);
        listOk = false;
    }
    // The byte count is final: the module has read the whole input.
    end.bytes = stream.Served();
    probe.Finish();
    output.segmentFound = probe.Found();
    if (listOk) formatter.End(end, work.decoders, output.head, body);
    // Whatever the export stored goes back, also after a failed export.
    if (record.list != nullptr) {
        const int givenBack = api.properties(context, &record, 1);
        if (listOk && givenBack != READER_OK) {
            error = Failed("ReaderProperties (give back)", givenBack);
            listOk = false;
        }
    }
    if (!listOk) return finish(false);
    if (!body.Settle(error)) return finish(false);
    return finish(true);
}

}  // namespace hl7dump
