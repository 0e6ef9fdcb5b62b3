// OutputFile and ReportFile.
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#endif

#include "exit_status.h"
#include "messages.h"

// Windows has no close-on-exec flag for open(), and opens in text mode
// unless told otherwise.
#if !defined(O_CLOEXEC)
#  define O_CLOEXEC 0
#endif
#if !defined(O_BINARY)
#  define O_BINARY 0
#endif

namespace hl7dump {

namespace {

// The temporary file's path for the signal handler, which may only call
// async-signal-safe functions: a fixed buffer, unlink() and _exit().
char gTemporary[4096];
volatile sig_atomic_t gHaveTemporary = 0;

extern "C" void OnInterrupt(int) {
    if (gHaveTemporary) unlink(gTemporary);
    _exit(kExitNotFinished);
}

void CatchInterrupts() {
#if defined(_WIN32)
    std::signal(SIGINT, &OnInterrupt);
    std::signal(SIGTERM, &OnInterrupt);
#else
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

std::string Cause(int number) { return std::strerror(number != 0 ? number : EIO); }

#if !defined(_WIN32)
// The mode a new file gets from open(): 0666 less the umask.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}
#endif

// Windows neither renames nor removes a file that is open: standard
// output lets go of the temporary file first (it is written and flushed by
// then) and points at NUL.
void ReleaseStandardOutput() {
#if defined(_WIN32)
    std::fflush(stdout);
    const int nul = _open("NUL", O_WRONLY | O_BINARY);
    if (nul >= 0) {
        _dup2(nul, STDOUT_FILENO);
        _close(nul);
    }
#endif
}

// The temporary file takes the output's name, replacing a file of that
// name in one step (on Windows rename() refuses an existing target).
int ReplaceFile(const char* from, const char* to) {
#if defined(_WIN32)
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
#else
    return rename(from, to);
#endif
}

#if !defined(_WIN32)
// The path a chain of symbolic links ends at, whether or not that file
// exists; path itself when it is no link (or the chain is too long).
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat own;
        if (lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return path;
        std::string target(static_cast<size_t>(own.st_size > 0 ? own.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(path.c_str(), &target[0], target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
        target.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    return path;
}
#endif

FileIdentity IdentityOf(const struct stat& info) {
    FileIdentity identity;
#if !defined(_WIN32)  // (Windows gives no inode numbers)
    if (S_ISREG(info.st_mode)) {
        identity.device = static_cast<uint64_t>(info.st_dev);
        identity.inode = static_cast<uint64_t>(info.st_ino);
        identity.known = true;
    }
#else
    (void)info;
#endif
    return identity;
}

}  // namespace

void OpenClosedStandardDescriptors() {
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
#endif
}

FileIdentity IdentityOfPath(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? IdentityOf(info) : FileIdentity();
}

FileIdentity IdentityOfDescriptor(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 ? IdentityOf(info) : FileIdentity();
}

bool WrittenFiles::Holds(const FileIdentity& file) const {
    for (const FileIdentity& written : files) {
        if (written == file) return true;
    }
    return false;
}

bool OutputFile::Open(const std::string& given, std::string& error) {
    std::string path = given;
    struct stat existing;
#if !defined(_WIN32)
    // A link to a file not made yet: the file is made where the link points.
    if (lstat(given.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode) &&
        stat(given.c_str(), &existing) != 0 && errno == ENOENT) {
        path = FollowLinks(given);
    }
#endif
    if (stat(given.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            error = "cannot write the output: Is a directory";
            return false;
        }
        if (!S_ISREG(existing.st_mode)) return OpenDirect(given, error);
#if !defined(_WIN32)
        // Through a link, the file it names is the one replaced.
        if (char* real = realpath(given.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
#endif
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        error = "cannot write the output: Is a directory";
        return false;
    }
    std::string name = folder + "." + base + ".hl7dump-XXXXXX";
    if (name.size() >= sizeof gTemporary) {
        error = "cannot write the output: File name too long";
        return false;
    }
    // Signals are caught before the file exists, and the path is known to
    // the handler before any byte goes into it.
    CatchInterrupts();
#if !defined(_WIN32)
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
#endif
    const int fd = mkstemp(&name[0]);
    const int number = errno;
    if (fd >= 0) {
        std::memcpy(gTemporary, name.c_str(), name.size() + 1);
        gHaveTemporary = 1;
    }
#if !defined(_WIN32)
    sigprocmask(SIG_SETMASK, &previous, nullptr);
#endif
    if (fd < 0) {
        error = "cannot create a temporary file for the output: " + Cause(number);
        return false;
    }
    path_ = path;
    temporary_ = name;
    // The file that is replaced keeps its permissions; a new one gets those
    // of any new file.
#if !defined(_WIN32)
    struct stat info;
    fchmod(fd, stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : NewFileMode());
#endif
    std::fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) {
        error = "cannot write the output: " + Cause(errno);
        close(fd);
        Abandon();
        return false;
    }
    close(fd);
    return true;
}

bool OutputFile::OpenDirect(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write the output: " + Cause(errno);
        return false;
    }
    std::fflush(stdout);
    const bool moved = dup2(fd, STDOUT_FILENO) >= 0;
    const int number = errno;
    close(fd);
    if (!moved) {
        error = "cannot write the output: " + Cause(number);
        return false;
    }
    direct_ = true;
    return true;
}

bool OutputFile::Commit(std::string& error) {
    if (direct_) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            error = "write error: " + Cause(errno);
            return false;
        }
        return true;
    }
    if (temporary_.empty()) return true;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error = "write error: " + Cause(errno);
        Abandon();
        return false;
    }
#if defined(_WIN32)
    if (_commit(STDOUT_FILENO) != 0) {
#else
    if (fsync(STDOUT_FILENO) != 0) {
#endif
        error = "write error: " + Cause(errno);
        Abandon();
        return false;
    }
    ReleaseStandardOutput();
    if (ReplaceFile(temporary_.c_str(), path_.c_str()) != 0) {
        error = "cannot put the output in place: " + Cause(errno);
        Abandon();
        return false;
    }
    gHaveTemporary = 0;
    temporary_.clear();
#if !defined(_WIN32)
    // The rename itself reaches the disk with the folder.
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
#endif
    return true;
}

void OutputFile::Abandon() {
    if (temporary_.empty()) return;
    gHaveTemporary = 0;
    ReleaseStandardOutput();
    unlink(temporary_.c_str());
    temporary_.clear();
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) close(fd_);
}

bool ReportFile::Open(const std::string& path, std::string& error) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_BINARY, 0666);
    if (fd_ < 0) {
        error = "cannot open the report: " + Cause(errno);
        return false;
    }
    return true;
}

bool ReportFile::Truncate(std::string& error) {
    struct stat info;
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return true;  // a device or FIFO: nothing to cut
    if (ftruncate(fd_, 0) != 0) {
        error = "cannot open the report: " + Cause(errno);
        return false;
    }
    return true;
}

bool ReportFile::Write(size_t index, const std::string& name, const char* status,
                       const std::string& message, std::string& error) {
    std::string line = "{\"index\": " + std::to_string(index) + ", \"file\": \"" + JsonName(name) +
                       "\", \"status\": \"" + status + "\"";
    if (!message.empty()) line += ", \"message\": \"" + JsonName(message) + "\"";
    line += "}\n";
    size_t done = 0;
    while (done < line.size()) {
#if defined(_WIN32)
        const int n = _write(fd_, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "write error: " + Cause(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace hl7dump
