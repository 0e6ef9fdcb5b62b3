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

#include "messages.h"

namespace hl7dump {

namespace {

constexpr int kExitNotFinished = 3;

// The temporary file's path for the signal handler, which may only call
// async-signal-safe functions: a fixed buffer, unlink() and _exit().
char gTemporary[4096];
volatile sig_atomic_t gHaveTemporary = 0;

extern "C" void OnInterrupt(int) {
    if (gHaveTemporary) unlink(gTemporary);
    _exit(kExitNotFinished);
}

void CatchInterrupts() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

std::string Cause(int number) { return std::strerror(number != 0 ? number : EIO); }

// The mode a new file gets from open(): 0666 less the umask.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool OutputFile::Open(const std::string& path, std::string& error) {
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
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    const int fd = mkstemp(&name[0]);
    const int number = errno;
    if (fd >= 0) {
        std::memcpy(gTemporary, name.c_str(), name.size() + 1);
        gHaveTemporary = 1;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        error = "cannot create a temporary file for the output: " + Cause(number);
        return false;
    }
    path_ = path;
    temporary_ = name;
    // The file that is replaced keeps its permissions; a new one gets those
    // of any new file.
    struct stat info;
    fchmod(fd, stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : NewFileMode());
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

bool OutputFile::Commit(std::string& error) {
    if (temporary_.empty()) return true;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error = "write error: " + Cause(errno);
        Abandon();
        return false;
    }
    if (fsync(STDOUT_FILENO) != 0) {
        error = "write error: " + Cause(errno);
        Abandon();
        return false;
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = "cannot put the output in place: " + Cause(errno);
        Abandon();
        return false;
    }
    gHaveTemporary = 0;
    temporary_.clear();
    // The rename itself reaches the disk with the folder.
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void OutputFile::Abandon() {
    if (temporary_.empty()) return;
    gHaveTemporary = 0;
    unlink(temporary_.c_str());
    temporary_.clear();
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) close(fd_);
}

bool ReportFile::Open(const std::string& path, std::string& error) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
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
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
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
