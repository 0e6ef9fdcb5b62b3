// Drives the module through one document, as the filter host does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/host_allocator.h"
#include "hostkit/module_loader.h"
#include "formatter.h"

namespace hl7dump {

// A document to read: a file found on the command line or in a directory,
// or standard input.
struct Input {
    std::string path;     // "-" for standard input
    std::string display;  // the name in outputs and messages: the path, or "-"
    bool isStdin = false;
    std::string error;    // set when the input could not even be listed
    size_t index = 0;     // the operand it came from (the report's "index")
};

// What one worker thread keeps from document to document: the host
// allocator (whose memory the next document reuses), the chunk buffer, the
// formatter's state, the segment in hand and the decoders.
struct Workspace {
    explicit Workspace(const Formatter& formatter) : document(formatter.NewDocument()) {}
    hostkit::HostAllocator host{hostkit::HostAllocator::Mode::kLean};
    std::vector<uint8_t> buffer;
    std::vector<unsigned char> readBlock;  // the input's read buffer (hostkit::SourceStream)
    std::unique_ptr<DocumentFormatter> document;
    SegmentBuilder segment;
    DocumentDecoders decoders;
};

struct ReadSettings {
    int32_t chunkSize = 4096;
    bool records = false;   // hand every record to the formatter
    bool segments = false;  // hand every segment to the formatter
    bool stream = true;     // ask for the chunks at all (false: the export runs the parse)
    std::atomic<uint64_t>* served = nullptr;    // bytes the module was served
    std::atomic<uint64_t>* consumed = nullptr;  // bytes taken from the files
    int timeoutMs = 0;  // > 0: a pipe or FIFO that gives no byte for so long fails
    // When given, the progress ReaderNextChunk reported for the last chunk
    // (0 to 100), for a progress display on another thread.
    std::atomic<int32_t>* chunkProgress = nullptr;
};

// The output of one document: the head, then the body.
struct DocumentOutput {
    std::string head;
    Spool body;
    bool segmentFound = false;  // some line of the input begins with a segment ID (probe.h)
    // The read failed where memory ran short: no reader context, or the
    // host allocator could not get memory for a request. Read alone, with
    // the memory of the other workers given back, it may succeed.
    bool memoryShort = false;
};

// Reads one document: ReaderCreate, ReaderOpen over a SourceStream of the
// file, ReaderNextChunk until the last chunk (formatting each chunk as it
// arrives; none when settings.stream is false), ReaderProperties export,
// ReaderCharset, the list formatted and given back, ReaderDestroy, with the
// workspace's host allocator, whose accounting catches a block the module
// keeps or frees twice.
// bytes is what the module read. False with a one-line message (without the
// file name) when the input or the module fails; the context is destroyed on
// every path, and the output is then incomplete and must not be shown.
bool ReadDocument(const hostkit::ReaderApi& api, const Input& input, const ReadSettings& settings,
                  Workspace& work, DocumentOutput& output, uint64_t& bytes, std::string& error);

}  // namespace hl7dump
