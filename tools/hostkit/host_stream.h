// Host streams for tests and tools. Each object holds a HostStream record;
// Stream() is the address the module is given, and the record's first
// reserved slot points back at the object. The objects are not copyable: the
// module keeps the record's address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "hl7reader/host_abi.h"

namespace hl7host {

// Serves a byte buffer in reads of the size asked. ShortReadAt(n, k) makes
// read number n (1-based, counted from construction) return at most k bytes,
// which by the end-of-input rule ends the document there; n = 0 turns it off.
class MemoryStream {
public:
    explicit MemoryStream(std::string data);
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    HostStream* Stream() { return &stream_; }

    void ShortReadAt(int readNumber, int32_t bytes);

    int Reads() const { return reads_; }             // read calls made
    size_t Position() const { return position_; }    // bytes handed out

private:
    static int32_t ReadThunk(void* stream, void* buffer, int32_t count);

    HostStream stream_;  // first member: the module gets this address
    std::string data_;
    size_t position_ = 0;
    int reads_ = 0;
    int shortAt_ = 0;
    int32_t shortBytes_ = 0;
};

// Reads an open FILE in the pieces the module asks for; never slurps.
class FileStream {
public:
    explicit FileStream(std::FILE* file);
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    HostStream* Stream() { return &stream_; }
    uint64_t BytesRead() const { return bytes_; }
    bool Failed() const { return failed_; }  // a read error occurred

private:
    static int32_t ReadThunk(void* stream, void* buffer, int32_t count);

    HostStream stream_;
    std::FILE* file_;
    uint64_t bytes_ = 0;
    bool failed_ = false;
};

// Produces bytes from a callback without storing the document: used for
// inputs too large to hold (a 2 GB line). fill(buffer, count, offset) returns
// the bytes written, 0 at the end.
class GeneratedStream {
public:
    using FillFn = int32_t (*)(void* user, char* buffer, int32_t count, uint64_t offset);
    GeneratedStream(FillFn fill, void* user);
    GeneratedStream(const GeneratedStream&) = delete;
    GeneratedStream& operator=(const GeneratedStream&) = delete;
    HostStream* Stream() { return &stream_; }
    uint64_t BytesRead() const { return offset_; }

private:
    static int32_t ReadThunk(void* stream, void* buffer, int32_t count);

    HostStream stream_;
    FillFn fill_;
    void* user_;
    uint64_t offset_ = 0;
};

}  // namespace hl7host
