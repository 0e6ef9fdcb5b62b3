// The output of one document on its way to standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostkit/plain_run.h"

namespace hl7dump {

// Bytes kept in memory up to a limit; past it they go to an anonymous
// temporary file, so that a large document, or one that waits its turn
// behind a slow one, costs disk rather than memory. Formatters append, or
// reserve room, write into it through a pointer and commit what they wrote;
// Settle() is called now and then (after each chunk).
class Spool {
public:
    static constexpr size_t kMemoryLimit = 2u << 20;

    Spool() = default;
    ~Spool();
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&& other) noexcept;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Room for at least room more bytes at the end; the bytes written there
    // count once Commit is given the end of what was written. A reserve
    // ends with the next Reserve or Append.
    char* Reserve(size_t room) {
        if (capacity_ - size_ < room) Grow(room);
        return data_ + size_;
    }
    void Commit(const char* end) { size_ = static_cast<size_t>(end - data_); }
    // One past the last byte of the room of the latest Reserve.
    char* Limit() const { return data_ + capacity_; }
    void Append(const char* bytes, size_t size) {
        char* p = Reserve(size);
        std::memcpy(p, bytes, size);
        size_ += size;
    }
    void Append(const std::string& bytes) { Append(bytes.data(), bytes.size()); }
    // Moves the bytes in memory to the temporary file once they pass the
    // limit. False with a message when the file cannot be made or written.
    bool Settle(std::string& error) {
        return size_ < kMemoryLimit || Spill(error);
    }
    uint64_t Size() const { return spilled_ + size_; }
    bool Empty() const { return Size() == 0; }
    // Writes every byte, in order, to out; copy is scratch space for reading
    // the file back. False with a message on a read error of the file.
    bool CopyTo(std::FILE* out, std::vector<char>& copy, std::string& error);
    // Empties the spool (and closes its file), keeping the memory buffer.
    void Clear();

private:
    bool Spill(std::string& error);
    void Grow(size_t room);
    uint64_t SendFile(std::FILE* out);

    // The bytes in memory: size_ of them, in a block of capacity_ bytes
    // that Clear keeps.
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::FILE* file_ = nullptr;
    uint64_t spilled_ = 0;
};

// A cursor that writes into room reserved at the end of a spool: Ensure(n)
// makes room for n bytes with one comparison, then Put writes without
// checks. What was written counts when the writer goes out of scope; the
// spool takes no other writes meanwhile.
class SpoolWriter {
public:
    explicit SpoolWriter(Spool& spool) : spool_(spool), p_(spool.Reserve(0)), end_(spool.Limit()) {}
    ~SpoolWriter() { spool_.Commit(p_); }
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    void Ensure(size_t room) {
        if (static_cast<size_t>(end_ - p_) < room) Refill(room);
    }
    void Put(char c) { *p_++ = c; }
    void Put(const char* bytes, size_t size) { p_ = hostkit::CopyBytes(p_, bytes, size); }
    template <size_t N>
    void Put(const char (&text)[N]) {
        Put(text, N - 1);
    }
    void Put(const std::string& bytes) { Put(bytes.data(), bytes.size()); }
    // Bytes as hostkit::CopyPadded takes them.
    void PutPadded(const char* bytes, size_t size) { p_ = hostkit::CopyPadded(p_, bytes, size); }
    void Fill(char c, size_t count) {
        std::memset(p_, c, count);
        p_ += count;
    }
    // count spaces (an indent), where the room made holds at least 32
    // bytes: up to 32 go as one store of fixed size, with no call.
    void Spaces(size_t count) {
        if (count > 32) {
            Fill(' ', count);
            return;
        }
        char block[32];
        std::memset(block, ' ', sizeof block);
        std::memcpy(p_, block, sizeof block);
        p_ += count;
    }
    // The cursor itself, for code that writes through a pointer.
    char*& Cursor() { return p_; }

private:
    void Refill(size_t room) {
        spool_.Commit(p_);
        p_ = spool_.Reserve(room);
        end_ = spool_.Limit();
    }

    Spool& spool_;
    char* p_;
    char* end_;
};

}  // namespace hl7dump
