// Which input a worker reads next, and the finished documents waiting for
// the writer in input order.
//
// Workers take the inputs in order and file each finished document in its
// slot; the writer takes slot 0, 1, 2, ... in turn. Workers run at most
// four documents per worker ahead of the writer, and each waiting document
// keeps at most Spool::kMemoryLimit bytes in memory (the rest is in its
// temporary file), so a slow document early in a large batch holds the
// others' output within a fixed bound of memory.
//
// A document that failed where memory ran short (DocumentOutput::
// memoryShort) may have failed only because the other workers held memory
// at the time. The writer can pause the workers, have each give its memory
// back, and read that document again alone (PauseAlone, Resume).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "session.h"

namespace hl7dump {

// A finished document, as the writer needs it.
struct Slot {
    bool done = false;
    bool ok = false;
    bool memoryShort = false;  // failed where memory ran short: read again alone
    DocumentOutput output;     // for standard output
    std::string cause;         // for standard error and the report, when !ok
    uint64_t bytes = 0;
};

class Scheduler {
public:
    Scheduler(size_t total, size_t workers);

    // Worker side. The next input for worker to read, in index; false when
    // every input is taken (or the batch stops). Waits while the writer is
    // too far behind or paused; whenever the writer asks the workers for
    // their memory, calls release first (the worker drops its workspace).
    bool Take(size_t worker, const std::function<void()>& release, size_t& index);
    // The document of index is read; the writer may take it.
    void File(size_t index, Slot slot);

    // Writer side. Waits for the slot of index, calling tick about every
    // 100 ms while it waits, and takes it.
    Slot Await(size_t index, const std::function<void()>& tick);
    // No worker takes another input, and none holds a document or memory
    // from a document read before, once this returns; started is the number
    // of workers that run.
    void PauseAlone(size_t started);
    void Resume();
    // No worker takes another input; those in hand are finished and dropped.
    void Stop();

private:
    bool MayTake() const { return next_ >= total_ || (!paused_ && next_ < written_ + ahead_); }

    const size_t total_;
    const size_t ahead_;  // documents a worker may finish before the writer needs them
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable slotDone_;    // only the writer waits on it
    std::condition_variable writerMoved_;  // workers wait on it
    size_t next_ = 0;     // the next input a worker takes
    size_t written_ = 0;  // inputs the writer has finished with
    // Who sleeps: the input the writer waits for (total when it waits for
    // none), and the workers waiting for the writer to move on. A thread is
    // woken only when somebody waits for what it did: with many small files
    // a wake-up per document would cost more than reading it.
    size_t awaited_;
    size_t idleWorkers_ = 0;
    // The writer's pause: busy counts the documents in hand; each worker
    // drops its memory when it sees a new release round and records the
    // round in released_ (kGone once it has ended and holds nothing).
    static constexpr uint64_t kGone = ~uint64_t{0};
    bool paused_ = false;
    size_t busy_ = 0;
    uint64_t releaseRound_ = 0;
    std::vector<uint64_t> released_;
};

}  // namespace hl7dump
