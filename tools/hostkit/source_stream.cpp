// SourceStream: memory, FILE or callback input, plain or gzip, behind one
// HostStream record. The input comes in blocks (the whole memory input, or
// 256 KiB read from the FILE); the first block also tells plain input from
// gzip data.
#include "hostkit/source_stream.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#if !defined(HOSTKIT_NO_ZLIB)
#  include <zlib.h>
#endif

#include "hostkit/out_of_memory.h"

namespace hostkit {

namespace {

// Also the length that tells a full block from the last one: fread fills the whole block unless
// the file has ended or failed.
constexpr size_t kBlock = 256u << 10;

// The bytes of the FILE from where it stands to its end when it is a regular
// file, else -1.
int64_t RegularFileLeft(std::FILE* file) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0) return -1;
    const int64_t at = _ftelli64(file);
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return -1;
    const int64_t at = ftello(file);
#endif
    if ((info.st_mode & S_IFMT) != S_IFREG || at < 0) return -1;
    return static_cast<int64_t>(info.st_size) - at;
}

}  // namespace

SourceStream::SourceStream(std::string data) : source_(Source::kMemory), owned_(std::move(data)) {
    // Taken from owned_ after the move, not from the parameter: a short string keeps its
    // characters inside the object, so their address changes with it.
    data_ = reinterpret_cast<const unsigned char*>(owned_.data());
    size_ = owned_.size();
    Init();
}

SourceStream::SourceStream(const char* data, size_t size)
    : source_(Source::kMemory), data_(reinterpret_cast<const unsigned char*>(data)), size_(size) {
    Init();
}

SourceStream::SourceStream(std::FILE* file, std::vector<unsigned char>* block)
    : source_(Source::kFile), file_(file), fileBlock_(block != nullptr ? block : &ownBlock_) {
    Init();
}

SourceStream::SourceStream(FillFn fill, void* user) : source_(Source::kFill), fill_(fill), user_(user) {
    Init();
}

void SourceStream::Init() {
    // The clearing comes first, since it would wipe the back pointer and the read entry set below.
    std::memset(&stream_, 0, sizeof stream_);
    stream_.hostReserved[0] = this;
    stream_.read = &SourceStream::ReadThunk;
}

SourceStream::~SourceStream() {
#if !defined(HOSTKIT_NO_ZLIB)
    if (inflater_ != nullptr) {
        z_stream* z = static_cast<z_stream*>(inflater_);
        inflateEnd(z);
        delete z;
    }
#endif
}

void SourceStream::ShortReadAt(int readNumber, int32_t bytes) {
    shortAt_ = readNumber;
    shortBytes_ = bytes;
}

int32_t HL7READER_CALL SourceStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    auto* self = static_cast<SourceStream*>(static_cast<HostStream*>(stream)->hostReserved[0]);
    ++self->reads_;
    if (buffer == nullptr || count <= 0) return 0;
    size_t want = static_cast<size_t>(count);
    if (self->shortAt_ > 0 && self->reads_ == self->shortAt_ && self->shortBytes_ >= 0 &&
        static_cast<size_t>(self->shortBytes_) < want) {
        want = static_cast<size_t>(self->shortBytes_);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    const size_t got = self->Read(bytes, want);
    if (got > 0 && self->watch_ != nullptr) self->watch_(self->watchUser_, bytes, got);
    return static_cast<int32_t>(got);
}

void SourceStream::Fail(const std::string& message) {
    // The first message wins. A non-empty error_ is also what Failed() tests, so a message must
    // never be empty.
    if (error_.empty()) error_ = message;
}

// Called when the current block is used up; true only when the new one holds bytes. The last,
// partly filled block still returns true, and the call after it stops at ended_.
bool SourceStream::Refill() {
    if (ended_) return false;
    blockPos_ = 0;
    if (source_ == Source::kMemory) {
        // The whole input is one block.
        ended_ = true;
        block_ = data_;
        blockEnd_ = size_;
    } else if (!RefillFromFile()) {
        return false;
    }
    // For gzip input these are compressed bytes, and a memory input counts whole at its first
    // read.
    if (consumedCounter_ != nullptr) consumedCounter_->fetch_add(blockEnd_, std::memory_order_relaxed);
    return blockEnd_ > 0;
}

bool SourceStream::RefillFromFile() {
    std::vector<unsigned char>& block = *fileBlock_;
    if (file_ == nullptr) {
        ended_ = true;
        blockEnd_ = 0;
        return false;
    }
    // Read() sets started_ only after the first Refill, so the size is taken once, before any byte
    // is read.
    if (!started_) fileSize_ = RegularFileLeft(file_);
    if (block.size() != kBlock) block.resize(kBlock);
    block_ = block.data();
    // Cleared so that a stale value from an earlier call is not reported as the reason for a
    // failed fread.
    errno = 0;
    blockEnd_ = std::fread(block.data(), 1, block.size(), file_);
    fileRead_ += blockEnd_;
    if (blockEnd_ < block.size()) {
        ended_ = true;
        if (std::ferror(file_)) {
            const int number = errno;
            Fail(number != 0 ? std::string("read error: ") + std::strerror(number)
                             : std::string("read error"));
            blockEnd_ = 0;
            return false;
        }
        // A regular file that ends before the size it had when reading
        // began was cut short meanwhile: what was read is not the document.
        if (fileSize_ >= 0 && fileRead_ < static_cast<uint64_t>(fileSize_)) {
            Fail("the file shrank while it was read");
            blockEnd_ = 0;
            return false;
        }
    }
    return true;
}

size_t SourceStream::Read(unsigned char* buffer, size_t count) {
    if (Failed()) return 0;
    if (source_ == Source::kFill) {
        int32_t n = fill_ != nullptr ? fill_(user_, reinterpret_cast<char*>(buffer),
                                             static_cast<int32_t>(count), served_)
                                     : 0;
        if (n < 0) n = 0;
        if (static_cast<size_t>(n) > count) n = static_cast<int32_t>(count);
        served_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }
    if (!started_) {
        Refill();
        started_ = true;
        if (Failed()) return 0;
        compressed_ = inflateWanted_ && blockEnd_ >= 2 && block_[0] == 0x1F && block_[1] == 0x8B;
        if (compressed_) {
#if defined(HOSTKIT_NO_ZLIB)
            // Only hl7dump asks for gzip input.
            Fail("gzip data, and this hl7dump was built without zlib");
            return 0;
#else
            z_stream* z = new z_stream();
            if (inflateInit2(z, 15 + 16) != Z_OK) OutOfMemory();  // it fails for want of memory only
            inflater_ = z;
#endif
        }
    }
    const size_t n = compressed_ ? ReadCompressed(buffer, count) : ReadPlain(buffer, count);
    if (Failed()) return 0;
    served_ += n;
    if (servedCounter_ != nullptr) servedCounter_->fetch_add(n, std::memory_order_relaxed);
    return n;
}

size_t SourceStream::ReadPlain(unsigned char* buffer, size_t count) {
    size_t got = 0;
    // Goes on across blocks, because a short count would end the document: with 30 bytes left in
    // the block and 100 wanted, it copies 30, refills and copies 70.
    while (got < count) {
        if (blockPos_ == blockEnd_ && !Refill()) break;
        const size_t left = blockEnd_ - blockPos_;
        const size_t take = left < count - got ? left : count - got;
        std::memcpy(buffer + got, block_ + blockPos_, take);
        blockPos_ += take;
        got += take;
    }
    return got;
}

size_t SourceStream::ReadCompressed(unsigned char* buffer, size_t count) {
#if defined(HOSTKIT_NO_ZLIB)
    (void)buffer;
    (void)count;
    return 0;
#else
    z_stream* z = static_cast<z_stream*>(inflater_);
    size_t got = 0;
    while (got < count) {
        // At the end of the input the inflater is asked to finish the
        // member (an inflater that takes its input ahead of its output may
        // still hold some); one that cannot has data cut short.
        const bool ended = blockPos_ == blockEnd_ && !Refill();
        if (ended) {
            if (Failed()) return 0;
            if (memberEnded_) return got;
        } else if (memberEnded_) {
            // More bytes after a member: another member, or not gzip at all.
            if (block_[blockPos_] != 0x1F) {
                Fail("bytes after the end of the gzip data");
                return 0;
            }
            inflateReset(z);
            memberEnded_ = false;
        }
        z->next_in = ended ? nullptr : const_cast<Bytef*>(block_ + blockPos_);
        z->avail_in = ended ? 0 : static_cast<uInt>(blockEnd_ - blockPos_);
        z->next_out = buffer + got;
        z->avail_out = static_cast<uInt>(count - got);
        const size_t before = got;
        const int result = inflate(z, ended ? Z_FINISH : Z_NO_FLUSH);
        got = count - z->avail_out;
        if (!ended) blockPos_ = blockEnd_ - z->avail_in;
        if (result == Z_STREAM_END) {
            memberEnded_ = true;
        } else if (result == Z_MEM_ERROR) {
            OutOfMemory();
        } else if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            Fail(std::string("corrupt gzip data: ") + (z->msg != nullptr ? z->msg : "bad data"));
            return 0;
        } else if (ended && got == before) {
            Fail("truncated gzip data (the compressed stream ends early)");
            return 0;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            Fail("corrupt gzip data");
            return 0;
        }
    }
    return got;
#endif
}

}  // namespace hostkit
