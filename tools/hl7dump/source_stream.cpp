// SourceStream: plain or gzip input behind one HostStream.
//
// The module asks for HL7_READ_SIZE bytes at a time and takes a short read as
// the end of the document, so every read is filled to the count asked for
// unless the input has ended or failed. The input comes in blocks of 256
// KiB, windows of the mapping of a regular file or reads into a buffer; the
// first block also tells plain input from gzip data.
//
// Every touch of a mapping happens inside Read(), which sets a jump target
// for the thread first: a page the file no longer has raises SIGBUS, and the
// handler jumps back to Read(), which fails the document. The frames jumped
// over (memcpy, inflate) hold nothing to undo; the z_stream is never
// inflated again, only ended.
#include "source_stream.h"

#include <cerrno>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#  include <csetjmp>
#  include <mutex>
#  include <signal.h>
#  include <sys/mman.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#  define HL7DUMP_MAPPED_INPUT 1
#endif

#if !defined(HL7DUMP_NO_ZLIB)
#  include <zlib.h>
#endif

namespace hl7dump {

namespace {

constexpr size_t kBlock = 256u << 10;
// The pages of a mapped file that were read are let go in steps of this many
// bytes, so that the file counts in the process's memory by this much at
// most, not by its size.
constexpr size_t kMapDropStep = 4u << 20;

#if defined(HL7DUMP_MAPPED_INPUT)
// Smaller files are read: mapping one costs more than its copy.
constexpr size_t kMapMinimum = 64u << 10;
// On 32-bit systems the address space is the token stream's first; a larger
// file is read there.
constexpr uint64_t kMapMaximum = sizeof(void*) >= 8 ? UINT64_MAX : (64u << 20);

// The mapping the calling thread is reading from, and where to jump when a
// page of it is gone.
struct MapGuard {
    sigjmp_buf target;
    // The stream's own fields, read when the signal comes: the mapping may be
    // made after the guard is set.
    const unsigned char* const* map;
    const size_t* size;
};
thread_local MapGuard* tGuard = nullptr;

void OnBusError(int signal, siginfo_t* info, void*) {
    MapGuard* guard = tGuard;
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    const unsigned char* start = guard != nullptr ? *guard->map : nullptr;
    if (start != nullptr && address >= start && address < start + *guard->size) {
        siglongjmp(guard->target, 1);
    }
    // Not a page of a mapped input: the default action, as without a handler.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = &OnBusError;
        // SA_NODEFER: the jump leaves the handler without restoring a signal
        // mask, so SIGBUS must not be blocked while it runs.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
    });
}

// Clears the thread's guard when Read() returns, however it returns.
struct GuardScope {
    ~GuardScope() { tGuard = nullptr; }
};
#endif

}  // namespace

SourceStream::SourceStream(std::FILE* file, std::atomic<uint64_t>* served,
                           std::atomic<uint64_t>* consumed, std::vector<unsigned char>& block)
    : file_(file), servedCounter_(served), consumedCounter_(consumed), input_(block) {
    std::memset(&stream_, 0, sizeof stream_);
    stream_.hostReserved[0] = this;
    stream_.read = &SourceStream::ReadThunk;
}

SourceStream::~SourceStream() {
    Unmap();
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

void SourceStream::Map() {
#if defined(HL7DUMP_MAPPED_INPUT)
    struct stat info;
    const int fd = fileno(file_);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size < kMapMinimum || size > kMapMaximum || size > SIZE_MAX) return;
    // The FILE has read nothing yet, so the mapping starts where it stands.
    if (ftello(file_) != 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
    InstallBusHandler();
    map_ = static_cast<const unsigned char*>(p);
    mapSize_ = static_cast<size_t>(size);
#endif
}

void SourceStream::Unmap() {
#if defined(HL7DUMP_MAPPED_INPUT)
    if (map_ != nullptr) munmap(const_cast<unsigned char*>(map_), mapSize_);
#endif
    map_ = nullptr;
}

bool SourceStream::Refill() {
    if (endOfFile_ || file_ == nullptr) return false;
    if (!mapTried_) {
        mapTried_ = true;
        Map();
    }
    if (map_ != nullptr) {
        // Every block before this one has been used up.
        if (mapOffset_ - mapDropped_ >= kMapDropStep) {
#if defined(HL7DUMP_MAPPED_INPUT)
            madvise(const_cast<unsigned char*>(map_) + mapDropped_, mapOffset_ - mapDropped_,
                    MADV_DONTNEED);
#endif
            mapDropped_ = mapOffset_;
        }
        if (mapOffset_ < mapSize_) {
            inputPos_ = 0;
            inputEnd_ = mapSize_ - mapOffset_ < kBlock ? mapSize_ - mapOffset_ : kBlock;
            block_ = map_ + mapOffset_;
            mapOffset_ += inputEnd_;
            if (consumedCounter_ != nullptr) {
                consumedCounter_->fetch_add(inputEnd_, std::memory_order_relaxed);
            }
            return true;
        }
        // The mapping is used up; what was appended since it was made is
        // read from the file after it.
        Unmap();
#if defined(HL7DUMP_MAPPED_INPUT)
        if (fseeko(file_, static_cast<off_t>(mapSize_), SEEK_SET) != 0) {
            const int number = errno;
            Fail(std::string("read error: ") + std::strerror(number != 0 ? number : EIO));
            inputPos_ = inputEnd_ = 0;
            return false;
        }
#endif
    }
    if (input_.size() != kBlock) input_.resize(kBlock);
    block_ = input_.data();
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
#if defined(HL7DUMP_MAPPED_INPUT)
    // Set for every call that may touch a mapping: until the first block is
    // in (it may make one), and while there is one. Input that is read, and
    // the rest of a file after its mapping, need no guard.
    MapGuard guard;
    GuardScope scope;
    if (!mapTried_ || map_ != nullptr) {
        if (sigsetjmp(guard.target, 0) != 0) {
            tGuard = nullptr;
            // A page of the mapping is gone: the file was cut short, or the
            // system could not read the page (an I/O error on the device).
            struct stat info;
            const bool shrank = fstat(fileno(file_), &info) == 0 &&
                                static_cast<uint64_t>(info.st_size) < static_cast<uint64_t>(mapSize_);
            Fail(shrank ? "the file shrank while it was read"
                        : "read error: a page of the file could not be read");
            return 0;
        }
        guard.map = &map_;
        guard.size = &mapSize_;
        tGuard = &guard;
    }
#endif
    if (!started_) {
        started_ = true;
        Refill();
        if (Failed()) return 0;
        compressed_ = inputEnd_ >= 2 && block_[0] == 0x1F && block_[1] == 0x8B;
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
        std::memcpy(buffer + got, block_ + inputPos_, take);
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
            if (block_[inputPos_] != 0x1F) {
                Fail("bytes after the end of the gzip data");
                return 0;
            }
            inflateReset(z);
            memberEnded_ = false;
        }
        z->next_in = const_cast<Bytef*>(block_ + inputPos_);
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
