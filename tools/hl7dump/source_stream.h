// The host stream hl7dump gives the module: a file or standard input, read
// in large blocks, and decompressed on the way when it is gzip data.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"

namespace hl7dump {

// Serves the module's reads from an open FILE. A regular file is mapped
// into memory and the module's reads are copied straight out of the page
// cache, where read() would copy every byte twice; bytes appended after the
// mapping was made are read as from any other stream. A file that shrinks
// while it is mapped fails the document ("the file shrank while it was
// read") instead of raising SIGBUS. When the input begins with
// the gzip magic bytes (1F 8B), whatever its name, the module is served the
// decompressed bytes instead (every member of a multi-member file, as gzip
// -d gives them). A read error, corrupt or truncated gzip data, or bytes
// after the last member end the document with Failed() set: the module sees
// a short read, and the caller must not show the document as good.
class SourceStream {
public:
    // served and consumed, when given, count the bytes handed to the module
    // and the bytes taken from the file, for a progress display on another
    // thread. block is the buffer for input that is read (not mapped); it
    // outlives the stream, so that one buffer serves document after document.
    SourceStream(std::FILE* file, std::atomic<uint64_t>* served, std::atomic<uint64_t>* consumed,
                 std::vector<unsigned char>& block);
    ~SourceStream();
    SourceStream(const SourceStream&) = delete;
    SourceStream& operator=(const SourceStream&) = delete;

    HostStream* Stream() { return &stream_; }
    uint64_t BytesServed() const { return served_; }
    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }

private:
    static int32_t HL7READER_CALL ReadThunk(void* stream, void* buffer, int32_t count);
    int32_t Read(unsigned char* buffer, size_t count);
    size_t ReadPlain(unsigned char* buffer, size_t count);
    size_t ReadCompressed(unsigned char* buffer, size_t count);
    bool Refill();
    // Maps the file when it is a regular one of a size worth mapping; stays
    // unmapped (the file is read) when it cannot be.
    void Map();
    void Unmap();
    void Fail(const std::string& message);

    HostStream stream_;  // first member: the module gets this address
    std::FILE* file_;
    std::atomic<uint64_t>* servedCounter_;
    std::atomic<uint64_t>* consumedCounter_;
    std::vector<unsigned char>& input_;  // a block read from the file
    // The current block: in input_, or a window of the mapping.
    const unsigned char* block_ = nullptr;
    size_t inputPos_ = 0, inputEnd_ = 0;
    const unsigned char* map_ = nullptr;  // the whole file as it was at the first read
    size_t mapSize_ = 0;
    size_t mapOffset_ = 0;  // where the next window starts
    size_t mapDropped_ = 0;  // the pages before it are no longer mapped in
    bool mapTried_ = false;
    bool started_ = false;
    bool endOfFile_ = false;
    bool compressed_ = false;
    bool memberEnded_ = false;
    void* inflater_ = nullptr;  // z_stream when compressed_
    uint64_t served_ = 0;
    std::string error_;
};

}  // namespace hl7dump
