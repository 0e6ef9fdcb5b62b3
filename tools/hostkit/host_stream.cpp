// Host streams: the read callback behind a HostStream record. The module
// always asks for HL7_READ_SIZE bytes; a read that returns fewer ends the
// document, so each stream returns short only at its end (or when a test asks
// for it with ShortReadAt).
#include "hostkit/host_stream.h"

#include <cstring>
#include <utility>

namespace hl7host {

namespace {

// The first reserved slot of each HostStream holds its owning object.
template <typename T>
T* Owner(void* stream) {
    return static_cast<T*>(static_cast<HostStream*>(stream)->hostReserved[0]);
}

void InitRecord(HostStream& record, void* owner, HostReadFn read) {
    std::memset(&record, 0, sizeof record);
    record.hostReserved[0] = owner;
    record.read = read;
}

}  // namespace

// ---- MemoryStream -----------------------------------------------------------

MemoryStream::MemoryStream(std::string data) : data_(std::move(data)) {
    InitRecord(stream_, this, &MemoryStream::ReadThunk);
}

void MemoryStream::ShortReadAt(int readNumber, int32_t bytes) {
    shortAt_ = readNumber;
    shortBytes_ = bytes;
}

int32_t MemoryStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    MemoryStream* self = Owner<MemoryStream>(stream);
    ++self->reads_;
    if (buffer == nullptr || count <= 0) return 0;
    size_t want = static_cast<size_t>(count);
    if (self->shortAt_ > 0 && self->reads_ == self->shortAt_ && self->shortBytes_ >= 0 &&
        static_cast<size_t>(self->shortBytes_) < want) {
        want = static_cast<size_t>(self->shortBytes_);
    }
    const size_t left = self->data_.size() - self->position_;
    const size_t n = want < left ? want : left;
    if (n > 0) std::memcpy(buffer, self->data_.data() + self->position_, n);
    self->position_ += n;
    return static_cast<int32_t>(n);
}

// ---- FileStream -------------------------------------------------------------

FileStream::FileStream(std::FILE* file) : file_(file) {
    InitRecord(stream_, this, &FileStream::ReadThunk);
}

int32_t FileStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    FileStream* self = Owner<FileStream>(stream);
    if (self->file_ == nullptr || buffer == nullptr || count <= 0) return 0;
    // fread keeps reading until count bytes, the end of the file or an error,
    // so a short result only happens at the end, as the module expects.
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), self->file_);
    if (std::ferror(self->file_)) self->failed_ = true;
    self->bytes_ += n;
    return static_cast<int32_t>(n);
}

// ---- GeneratedStream ----------------------------------------------------------

GeneratedStream::GeneratedStream(FillFn fill, void* user) : fill_(fill), user_(user) {
    InitRecord(stream_, this, &GeneratedStream::ReadThunk);
}

int32_t GeneratedStream::ReadThunk(void* stream, void* buffer, int32_t count) {
    GeneratedStream* self = Owner<GeneratedStream>(stream);
    if (self->fill_ == nullptr || buffer == nullptr || count <= 0) return 0;
    int32_t n = self->fill_(self->user_, static_cast<char*>(buffer), count, self->offset_);
    if (n < 0) n = 0;
    if (n > count) n = count;
    self->offset_ += static_cast<uint64_t>(n);
    return n;
}

}  // namespace hl7host
