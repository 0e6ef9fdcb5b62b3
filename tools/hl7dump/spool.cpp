// Spool: memory first, then an anonymous temporary file.
//
// The file is created in TMPDIR (or /tmp) and unlinked at once on POSIX
// systems, so nothing is left behind however hl7dump ends; on Windows
// tmpfile() makes a file that is removed when it is closed.
#include "spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#if !defined(_WIN32)
#  include <unistd.h>
#endif
#if defined(__linux__)
#  include <sys/sendfile.h>
#endif

#include "hostkit/out_of_memory.h"

namespace hl7dump {

namespace {

// A 64-bit offset on every target (fseek takes a long, 32 bits on 32-bit
// targets and on Windows).
int SeekTo(std::FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

std::FILE* CreateTemporaryFile() {
#if defined(_WIN32)
    return std::tmpfile();
#else
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
    path += "/hl7dump.XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return nullptr;
    unlink(path.c_str());
    std::FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
#endif
}

}  // namespace

Spool::~Spool() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
}

Spool::Spool(Spool&& other) noexcept { *this = std::move(other); }

Spool& Spool::operator=(Spool&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        file_ = std::exchange(other.file_, nullptr);
        spilled_ = std::exchange(other.spilled_, 0);
    }
    return *this;
}

void Spool::Grow(size_t room) {
    // Doubling from 64 KiB: a small document takes little, and a large one
    // settles at twice the limit, as its bytes move to the file there.
    size_t capacity = capacity_ > 0 ? capacity_ : (64u << 10);
    while (capacity - size_ < room) capacity *= 2;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) hostkit::OutOfMemory();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

bool Spool::Spill(std::string& error) {
    if (file_ == nullptr) {
        errno = 0;
        file_ = CreateTemporaryFile();
        if (file_ == nullptr) {
            error = std::string("cannot create a temporary file for the output: ") +
                    std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
    }
    if (std::fwrite(data_, 1, size_, file_) != size_) {
        error = std::string("cannot write the output's temporary file: ") +
                std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    spilled_ += size_;
    size_ = 0;
    return true;
}

bool Spool::CopyTo(std::FILE* out, std::vector<char>& copy, std::string& error) {
    if (file_ != nullptr && spilled_ > 0) {
        const auto cannotReadBack = [&]() {
            error = std::string("cannot read the output's temporary file back: ") +
                    std::strerror(errno != 0 ? errno : EIO);
            return false;
        };
        if (std::fflush(file_) != 0) return cannotReadBack();
        // What the kernel did not copy is read back from where it stopped
        // (a 64-bit offset: the file may pass 2 GiB on 32-bit targets too,
        // which are built with large-file support).
        const uint64_t done = SendFile(out);
        if (done < spilled_ && SeekTo(file_, done) != 0) return cannotReadBack();
        if (copy.size() < (1u << 20)) copy.resize(1u << 20);
        uint64_t left = spilled_ - done;
        while (left > 0) {
            const size_t want = left < copy.size() ? static_cast<size_t>(left) : copy.size();
            const size_t got = std::fread(copy.data(), 1, want, file_);
            if (got == 0) {
                error = "the output's temporary file came back short";
                return false;
            }
            std::fwrite(copy.data(), 1, got, out);
            left -= got;
        }
    }
    if (size_ > 0) std::fwrite(data_, 1, size_, out);
    return true;
}

// The kernel copies the file to the output itself where it can (Linux
// sendfile takes any output since 2.6.33), which spares reading the file
// into memory and writing it out again. Returns the bytes it copied; the
// rest, after any failure (an output it does not take, a full disk, a closed
// pipe), goes through the buffered copy, which meets the same failure and
// leaves it in the output's error state as every other write does.
uint64_t Spool::SendFile(std::FILE* out) {
    uint64_t done = 0;
#if defined(__linux__)
    if (std::fflush(out) != 0) return 0;
    const int from = fileno(file_);
    const int to = fileno(out);
    off_t offset = 0;
    while (done < spilled_) {
        const uint64_t left = spilled_ - done;
        const size_t want = left < (1u << 30) ? static_cast<size_t>(left) : (1u << 30);
        const ssize_t sent = sendfile(to, from, &offset, want);
        if (sent <= 0) break;
        done += static_cast<uint64_t>(sent);
    }
#else
    (void)out;
#endif
    return done;
}

void Spool::Clear() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    spilled_ = 0;
    size_ = 0;
}

}  // namespace hl7dump
