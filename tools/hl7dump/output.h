// Where hl7dump's output goes: standard output, or a file written
// atomically, and the per-input report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hl7dump {

// Descriptors 0, 1 and 2 that are closed when hl7dump starts are opened on
// the null device, so that no file hl7dump opens later (the report, an
// input) takes one of their numbers and receives the output or the
// messages in its place.
void OpenClosedStandardDescriptors();

// A regular file as the system knows it (device and inode), to tell that
// two names are one file. Names of anything else (devices, FIFOs, missing
// files) have no identity: writing to /dev/null twice harms nothing.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
    bool operator==(const FileIdentity& other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
};
FileIdentity IdentityOfPath(const std::string& path);  // links followed
FileIdentity IdentityOfDescriptor(int fd);

// The files a run writes: standard output (when it is a regular file), the
// -o file and its temporary file, the report. An input that is one of them
// is refused: its bytes would be the run's own output.
struct WrittenFiles {
    std::vector<FileIdentity> files;
    bool Holds(const FileIdentity& file) const;
};

// -o FILE: the output is written to a temporary file in FILE's folder (a
// name beginning with a dot, so that a directory walk leaves it out), which
// replaces FILE only when Commit() has flushed it to the disk. Until then
// FILE is untouched; a failed or interrupted run (SIGINT, SIGTERM, SIGHUP)
// removes the temporary file. The temporary file is put in place of
// standard output's descriptor, so everything written to stdout lands in it.
// A FILE that is a link is followed: the file it names is replaced, and the
// link stays; a link whose target does not exist yet is written through
// (the target is made), as a shell redirection does. A FILE that exists and is not a regular file (a device such as
// /dev/null, a FIFO, a socket) is written straight through, as a shell
// redirection would: replacing it by a regular file would destroy it.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Abandon(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with a message (without the file name) when the temporary file
    // cannot be made.
    bool Open(const std::string& path, std::string& error);
    // Flushes standard output, syncs and renames. False with a message.
    bool Commit(std::string& error);
    // Removes the temporary file, if it is still there.
    void Abandon();

private:
    bool OpenDirect(const std::string& path, std::string& error);

    std::string path_;
    std::string temporary_;
    bool direct_ = false;  // written straight into a FILE that is not a regular file
};

// --report FILE: one JSON object per input, one line each, written with one
// write() as each outcome is known, so that a reader of the file never sees
// half a line from a run that was interrupted between lines.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Opens FILE without truncating it; Truncate() empties it once the
    // checks of the run's files are done.
    bool Open(const std::string& path, std::string& error);
    bool Truncate(std::string& error);
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // status: "ok", "no-hl7" or "failed"; message is left out when empty.
    // False with a message when the line could not be written.
    bool Write(size_t index, const std::string& name, const char* status,
               const std::string& message, std::string& error);

private:
    int fd_ = -1;
};

}  // namespace hl7dump
