// SourceStream: plain or gzip input behind one HostStream.
//
// The module asks for HL7_READ_SIZE bytes at a time and takes a short read as
// the end of the document, so every read is filled to the count asked for
// unless the input has ended or failed. The file is read in blocks of 256
// KiB; the first block also tells plain input from gzip data.
#include "source_stream.h"

#include <cerrno>
#include <cstring>
#include <new>

#if !defined(HL7DUMP_NO_ZLIB)
#  include <zlib.h>
#endif

namespace hl7dump {

namespace {

constexpr size_t kBlock = 256u << 10;

}  // namespace

SourceStream::SourceStream(std::FILE* file, std::atomic<uint64_t>* served,
                           std::atomic<uint64_t>* consumed)
    : file_(file), servedCounter_(served), consumedCounter_(consumed) {
    std::memset(&stream_, 0, sizeof stream_);
    stream_.hostReserved[0] = this;
    stream_.read = &SourceStream::ReadThunk;
}

SourceStream::~SourceStream() {
#if !defined(HL7DUMP_NO_ZLIB)
    if (inflater_ != nullptr) {
        z_stream* z = static_cast<z_stream*>(inflater_);
        inflateEnd(z);
        delete z;
    }
#endif
}

int32_t HL7READER_CALL SourceStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    SourceStream* self = static_cast<SourceStream*>(static_cast<HostStream*>(stream)->hostReserved[0]);
    if (buffer == nullptr || count <= 0) return 0;
    return self->Read(static_cast<unsigned char*>(buffer), static_cast<size_t>(count));
}

void SourceStream::Fail(const std::string& message) {
    if (error_.empty()) error_ = message;
}

bool SourceStream::Refill() {
    if (endOfFile_ || file_ == nullptr) return false;
    if (input_.empty()) input_.resize(kBlock);
    errno = 0;
    inputPos_ = 0;
    inputEnd_ = std::fread(input_.data(), 1, input_.size(), file_);
    if (consumedCounter_ != nullptr) consumedCounter_->fetch_add(inputEnd_, std::memory_order_relaxed);
    if (inputEnd_ < input_.size()) {
        endOfFile_ = true;
        if (std::ferror(file_)) {
            const int number = errno;
            Fail(number != 0 ? std::string("read error: ") + std::strerror(number)
                             : std::string("read error"));
            inputEnd_ = 0;
        }
    }
    return inputEnd_ > 0;
}

int32_t SourceStream::Read(unsigned char* buffer, size_t count) {
    if (Failed()) return 0;
    if (!started_) {
        started_ = true;
        Refill();
        if (Failed()) return 0;
        compressed_ = inputEnd_ >= 2 && input_[0] == 0x1F && input_[1] == 0x8B;
        if (compressed_) {
#if defined(HL7DUMP_NO_ZLIB)
            Fail("gzip data, and this hl7dump was built without zlib");
            return 0;
#else
            z_stream* z = new (std::nothrow) z_stream();
            if (z == nullptr || inflateInit2(z, 15 + 16) != Z_OK) {
                delete z;
                Fail("cannot start decompressing: out of memory");
                return 0;
            }
            inflater_ = z;
#endif
        }
    }
    const size_t n = compressed_ ? ReadCompressed(buffer, count) : ReadPlain(buffer, count);
    if (Failed()) return 0;
    served_ += n;
    if (servedCounter_ != nullptr) servedCounter_->fetch_add(n, std::memory_order_relaxed);
    return static_cast<int32_t>(n);
}

size_t SourceStream::ReadPlain(unsigned char* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        if (inputPos_ == inputEnd_ && !Refill()) break;
        const size_t take = inputEnd_ - inputPos_ < count - got ? inputEnd_ - inputPos_ : count - got;
        std::memcpy(buffer + got, input_.data() + inputPos_, take);
        inputPos_ += take;
        got += take;
    }
    return got;
}

size_t SourceStream::ReadCompressed(unsigned char* buffer, size_t count) {
#if defined(HL7DUMP_NO_ZLIB)
    (void)buffer;
    (void)count;
    return 0;
#else
    z_stream* z = static_cast<z_stream*>(inflater_);
    size_t got = 0;
    while (got < count) {
        if (inputPos_ == inputEnd_ && !Refill()) {
            if (Failed()) return 0;
            // The input has ended: well, after a whole member; else cut short.
            if (!memberEnded_) Fail("truncated gzip data (the compressed stream ends early)");
            return got;
        }
        if (memberEnded_) {
            // More bytes after a member: another member, or not gzip at all.
            if (input_[inputPos_] != 0x1F) {
                Fail("bytes after the end of the gzip data");
                return 0;
            }
            inflateReset(z);
            memberEnded_ = false;
        }
        z->next_in = input_.data() + inputPos_;
        z->avail_in = static_cast<uInt>(inputEnd_ - inputPos_);
        z->next_out = buffer + got;
        z->avail_out = static_cast<uInt>(count - got);
        const int result = inflate(z, Z_NO_FLUSH);
        got = count - z->avail_out;
        inputPos_ = inputEnd_ - z->avail_in;
        if (result == Z_STREAM_END) {
            memberEnded_ = true;
        } else if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            Fail(std::string("corrupt gzip data: ") + (z->msg != nullptr ? z->msg : "bad data"));
            return 0;
        } else if (result == Z_MEM_ERROR) {
            Fail("decompressing: out of memory");
            return 0;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            Fail("corrupt gzip data");
            return 0;
        }
    }
    return got;
#endif
}

}  // namespace hl7dump
