// The host stream of every host piece: the HostStream record the module
// reads through, over bytes in memory, an open FILE, or a callback that makes
// them. Stream() is the address the module is given, and the record's first
// reserved slot points back at the object; the object is not copyable, since
// the module keeps the record's address.
//
// The module asks for HL7_READ_SIZE bytes at a time and takes a short read as
// the end of the document, so every read is filled to the count asked for
// unless the input has ended or failed. A read error, a file that shrank
// while it was read, or corrupt or truncated gzip data end the document with
// Failed() set: the module sees a short read, and the caller must not show
// the document as good.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"

namespace hostkit {

class SourceStream {
public:
    // fill(user, buffer, count, offset) writes up to count bytes of the
    // input from offset on and returns how many, 0 at the end.
    using FillFn = int32_t (*)(void* user, char* buffer, int32_t count, uint64_t offset);

    // A copy of data.
    explicit SourceStream(std::string data);
    // The size bytes at data, where they are: they must outlive the stream.
    SourceStream(const char* data, size_t size);
    // An open FILE, read in blocks of 256 KiB into block (the caller's, so
    // that one buffer serves document after document; the stream's own when
    // null). Bytes appended while the file is read are read too.
    explicit SourceStream(std::FILE* file, std::vector<unsigned char>* block = nullptr);
    // Bytes made by fill without storing the document (a 2 GB line).
    SourceStream(FillFn fill, void* user);
    ~SourceStream();
    SourceStream(const SourceStream&) = delete;
    SourceStream& operator=(const SourceStream&) = delete;

    HostStream* Stream() { return &stream_; }

    // When the input begins with the gzip magic bytes (1F 8B), whatever its
    // name, the module is served the decompressed bytes (every member of a
    // multi-member file, as gzip -d gives them); bytes after the last member
    // fail the document. Call before the first read.
    void InflateGzip() { inflateWanted_ = true; }
    // Read number n (1-based) returns at most bytes bytes, which by the
    // end-of-input rule ends the document there; n = 0 turns it off.
    void ShortReadAt(int readNumber, int32_t bytes);
    // served and consumed count the bytes handed to the module and the bytes
    // taken from the input, for a progress display on another thread.
    void CountInto(std::atomic<uint64_t>* served, std::atomic<uint64_t>* consumed) {
        servedCounter_ = served;
        consumedCounter_ = consumed;
    }
    // Shows every byte handed to the module to watch(user, data, count) as
    // it is served, where the module reads it (nothing is copied): for a
    // host that looks at what the document holds on the way.
    using WatchFn = void (*)(void* user, const unsigned char* data, size_t count);
    void WatchServed(WatchFn watch, void* user) {
        watch_ = watch;
        watchUser_ = user;
    }

    int Reads() const { return reads_; }           // read calls made
    uint64_t Served() const { return served_; }    // bytes handed to the module
    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }

private:
    enum class Source { kMemory, kFile, kFill };

    static int32_t HL7READER_CALL ReadThunk(void* stream, void* buffer, int32_t count);
    void Init();
    size_t Read(unsigned char* buffer, size_t count);
    size_t ReadPlain(unsigned char* buffer, size_t count);
    size_t ReadCompressed(unsigned char* buffer, size_t count);
    bool Refill();
    bool RefillFromFile();
    void Fail(const std::string& message);

    HostStream stream_;  // first member: the module gets this address
    Source source_;
    std::string owned_;                      // kMemory: the copy, when one was made
    const unsigned char* data_ = nullptr;    // kMemory: the bytes
    size_t size_ = 0;
    std::FILE* file_ = nullptr;              // kFile
    std::vector<unsigned char> ownBlock_;
    std::vector<unsigned char>* fileBlock_ = nullptr;
    int64_t fileSize_ = -1;                  // what a regular file held when reading began
    uint64_t fileRead_ = 0;
    FillFn fill_ = nullptr;                  // kFill
    void* user_ = nullptr;

    // The current block: the whole memory input, or the last block read.
    const unsigned char* block_ = nullptr;
    size_t blockPos_ = 0, blockEnd_ = 0;
    bool ended_ = false;
    bool started_ = false;
    bool inflateWanted_ = false;
    bool compressed_ = false;
    bool memberEnded_ = false;
    void* inflater_ = nullptr;  // z_stream when compressed_

    int reads_ = 0;
    int shortAt_ = 0;
    int32_t shortBytes_ = 0;
    uint64_t served_ = 0;
    std::atomic<uint64_t>* servedCounter_ = nullptr;
    std::atomic<uint64_t>* consumedCounter_ = nullptr;
    WatchFn watch_ = nullptr;
    void* watchUser_ = nullptr;
    std::string error_;
};

}  // namespace hostkit
