// The output of one document on its way to standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hl7dump {

// Bytes kept in memory up to a limit; past it they go to an anonymous
// temporary file, so that a large document, or one that waits its turn
// behind a slow one, costs disk rather than memory. Formatters append to
// Text() and call Settle() now and then (after each segment, each chunk).
class Spool {
public:
    static constexpr size_t kMemoryLimit = 2u << 20;

    Spool() = default;
    ~Spool();
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&& other) noexcept;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    std::string& Text() { return memory_; }
    // Moves the bytes in memory to the temporary file once they pass the
    // limit. False with a message when the file cannot be made or written.
    bool Settle(std::string& error) {
        return memory_.size() < kMemoryLimit || Spill(error);
    }
    uint64_t Size() const { return spilled_ + memory_.size(); }
    bool Empty() const { return Size() == 0; }
    // Writes every byte, in order, to out; copy is scratch space for reading
    // the file back. False with a message on a read error of the file.
    bool CopyTo(std::FILE* out, std::vector<char>& copy, std::string& error);
    // Empties the spool (and closes its file), keeping the memory buffer.
    void Clear();

private:
    bool Spill(std::string& error);

    std::string memory_;
    std::FILE* file_ = nullptr;
    uint64_t spilled_ = 0;
};

}  // namespace hl7dump
