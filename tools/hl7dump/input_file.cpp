// InputFile: fopen for regular files; for other inputs under a timeout, a
// stdio stream over the descriptor whose reads wait in poll() first.
//
// A FIFO is opened without waiting for its writer (O_NONBLOCK, then back to
// blocking reads): poll() reports nothing on a FIFO that no writer has opened
// yet, so the watch covers the wait for the writer too, and a read is made
// only once poll() says one will not wait.
#include "input_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#else
#  include <fcntl.h>
#  include <poll.h>
#  include <unistd.h>
#endif

#include "session.h"

namespace hl7dump {

namespace {

std::string SystemError(const char* what, int number) {
    return std::string(what) + ": " + std::strerror(number);
}

}  // namespace

InputFile::~InputFile() {
    if (owned_ && file_ != nullptr) std::fclose(file_);  // closes fd_ when the stream owns it
}

#if defined(__GLIBC__)
long InputFile::WatchedRead(void* cookie, char* buffer, size_t size) {
    auto* self = static_cast<InputFile*>(cookie);
    for (;;) {
        struct pollfd wanted;
        wanted.fd = self->fd_;
        wanted.events = POLLIN;
        wanted.revents = 0;
        const int ready = poll(&wanted, 1, self->timeoutMs_);
        if (ready > 0) break;
        if (ready == 0) {
            self->timedOut_ = true;
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
    for (;;) {
        const ssize_t got = read(self->fd_, buffer, size);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

int InputFile::CloseWatched(void* cookie) {
    auto* self = static_cast<InputFile*>(cookie);
    const int closed = self->ownsFd_ ? close(self->fd_) : 0;
    self->fd_ = -1;
    return closed;
}
#endif

bool InputFile::Watch(int fd, bool ownsFd, std::string& error) {
#if defined(__GLIBC__)
    fd_ = fd;
    ownsFd_ = ownsFd;
    cookie_io_functions_t functions;
    std::memset(&functions, 0, sizeof functions);
    functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        return static_cast<ssize_t>(WatchedRead(cookie, buffer, size));
    };
    functions.close = &CloseWatched;
    file_ = fopencookie(this, "rb", functions);
    if (file_ == nullptr) {
        const int number = errno;
        if (ownsFd) close(fd);
        fd_ = -1;
        error = SystemError("cannot open", number);
        return false;
    }
    owned_ = true;
    return true;
#else
    (void)fd;
    (void)ownsFd;
    error = "cannot watch this input for a timeout on this system";
    return false;
#endif
}

bool InputFile::Open(const Input& input, int timeoutMs, std::string& error) {
    timeoutMs_ = timeoutMs;
    bool watch = false;
#if defined(__GLIBC__)
    if (timeoutMs > 0) {
        struct stat info;
        const bool statted = input.isStdin ? fstat(0, &info) == 0
                                           : stat(input.path.c_str(), &info) == 0;
        watch = statted && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    }
#endif
    if (input.isStdin) {
        if (watch) return Watch(0, false, error);
        file_ = stdin;
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else if (watch) {
#if !defined(_WIN32)
        const int fd = open(input.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = SystemError("cannot open", errno);
            return false;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (!Watch(fd, true, error)) return false;
#endif
    } else {
        errno = 0;
        file_ = std::fopen(input.path.c_str(), "rb");
        if (file_ == nullptr) {
            error = SystemError("cannot open", errno);
            return false;
        }
        owned_ = true;
    }
    // open() takes a directory on POSIX systems; reading it would fail later
    // with a less helpful message (and standard input may be one too).
    if (file_ == stdin || !watch) {
#if defined(_WIN32)
        struct _stat64 info;
        const bool statted = _fstat64(_fileno(file_), &info) == 0;
#else
        struct stat info;
        const bool statted = fstat(fileno(file_), &info) == 0;
#endif
        if (statted && S_ISDIR(info.st_mode)) {
            error = "is a directory, not a file";
            return false;
        }
    }
    return true;
}

}  // namespace hl7dump
