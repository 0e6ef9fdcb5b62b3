// Opening a document's input, with a watch for input that stops coming.
#pragma once

#include <cstdio>
#include <string>

namespace hl7dump {

struct Input;

// The open input of one document: the file named by the Input, or standard
// input. With a timeout, an input that is not a regular file (a FIFO, a
// pipe, a device) is read through a watch that waits at most that long for
// each next byte, and for a writer to open a FIFO; when none comes the read
// fails and TimedOut() is set. Regular files never keep a reader waiting,
// so they are read as they are. Closes what it opened; standard input stays
// open.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // timeoutMs <= 0: no watch. False with a message (without the file
    // name) when the input cannot be opened or is a directory.
    bool Open(const Input& input, int timeoutMs, std::string& error);
    std::FILE* File() const { return file_; }
    bool TimedOut() const { return timedOut_; }

private:
    bool Watch(int fd, bool ownsFd, std::string& error);
#if defined(__GLIBC__)
    static long WatchedRead(void* cookie, char* buffer, size_t size);
    static int CloseWatched(void* cookie);
#endif

    std::FILE* file_ = nullptr;
    bool owned_ = false;
    int fd_ = -1;          // the watched descriptor
    bool ownsFd_ = false;
    int timeoutMs_ = 0;
    bool timedOut_ = false;
};

}  // namespace hl7dump
