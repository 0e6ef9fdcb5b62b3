// The batch's progress on standard error: files written out of all, bytes
// served to the module, MB/s, and an ETA when the sizes of the inputs are
// known. Workers report the document they have in hand; the writer draws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"
#include "terminal.h"

namespace hl7dump {

// "3.41 MB" (1 MB = 1,000,000 bytes).
std::string Megabytes(uint64_t bytes);

class BatchProgress {
public:
    // shown: draw the bar at all (standard error is a terminal); stream:
    // the documents' chunks are asked for (the share of delivering them).
    BatchProgress(bool shown, const std::vector<Input>& inputs, size_t workers, bool stream);

    // The counters the reads fill (ReadSettings::served, consumed), and
    // the chunk progress of worker's document (ReadSettings::chunkProgress;
    // null when nothing is drawn).
    std::atomic<uint64_t>* Served() { return &served_; }
    std::atomic<uint64_t>* Consumed() { return &consumed_; }
    std::atomic<int32_t>* ChunkProgress(size_t worker);

    // Worker side: worker took the input of index, and is done with it.
    void Started(size_t worker, size_t index);
    void Finished(size_t worker, size_t index);

    // Writer side: done documents are written out; last draws the full bar
    // (when one was drawn at all).
    void Tick(size_t done, bool last);
    ProgressBar& Bar() { return bar_; }

private:
    // What the bar knows of the document a worker has in hand.
    struct Worker {
        std::atomic<bool> active{false};
        std::atomic<uint64_t> size{0};     // the input file's size, when the sizes are known
        std::atomic<int32_t> percent{-1};  // the last chunk's progress; -1 before the first
    };
    double Fraction(size_t done) const;

    const bool shown_;
    const size_t total_;
    const double readShare_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<uint64_t> sizes_;  // empty when some size is unknown
    uint64_t totalSize_ = 0;
    bool hasSize_ = false;
    std::vector<Worker> workers_;
    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> consumed_{0};
    std::atomic<uint64_t> deliveredDone_{0};  // the sizes of the documents done
    std::atomic<size_t> finishedCount_{0};    // the documents done
    ProgressBar bar_;
};

}  // namespace hl7dump
