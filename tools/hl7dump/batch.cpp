// The batch: worker threads read and format documents; the main thread writes
// their outputs in input order and draws the progress bar.
//
// Each worker takes the next input, drives the module through it with a
// reader context and a host allocator of its own (the module keeps no shared
// state, so contexts on different threads are independent), formatting as
// the chunks arrive into the document's spool, and files the finished spool
// in the input's slot. The main thread waits for slot 0, 1, 2, ... in turn and
// copies each to standard output as soon as it is done. Workers run at most
// four documents per worker ahead of the writer, and each waiting document
// keeps at most Spool::kMemoryLimit bytes in memory (the rest is in its
// temporary file), so a slow document early in a large batch holds the
// others' output within a fixed bound of memory.
#include "batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>

#include "terminal.h"

namespace hl7dump {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    bool done = false;
    bool ok = false;
    DocumentOutput output;  // for standard output
    std::string message;    // for standard error
    uint64_t bytes = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The size of each input file, summed; 0 when some size is unknown
// (standard input, a pipe), which leaves the bar counting files and no ETA.
uint64_t TotalSize(const std::vector<Input>& inputs) {
    uint64_t total = 0;
    for (const Input& input : inputs) {
        if (input.isStdin || !input.error.empty()) return 0;
        struct stat info;
        if (stat(input.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
        total += static_cast<uint64_t>(info.st_size);
    }
    return total;
}

// "[#########...........]  12/120 files  3.41 MB  1.20 MB/s  ETA 0:42"
// bytes is what the host streams served (the decompressed bytes of a .gz);
// the bar and the ETA follow the bytes taken from the files against their
// total size when that is known, else the files done.
std::string ProgressLine(size_t done, size_t total, uint64_t bytes, uint64_t consumed,
                         uint64_t totalSize, double seconds) {
    constexpr size_t kWidth = 24;
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    if (totalSize > 0) {
        fraction = static_cast<double>(consumed < totalSize ? consumed : totalSize) /
                   static_cast<double>(totalSize);
    }
    const size_t filled = static_cast<size_t>(fraction * kWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    char text[160];
    int n = std::snprintf(text, sizeof text, "  %zu/%zu files  %s  %.2f MB/s", done, total,
                          Megabytes(bytes).c_str(),
                          seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    if (totalSize > 0 && fraction > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
        const long long eta = static_cast<long long>(seconds * (1.0 - fraction) / fraction + 0.5);
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "  ETA %lld:%02lld",
                      eta / 60, eta % 60);
    }
    return bar + text;
}

}  // namespace

int RunBatch(const hl7host::ReaderApi& api, const Formatter& formatter,
             const std::vector<Input>& inputs, const BatchSettings& settings) {
    const size_t total = inputs.size();
    const size_t jobs = static_cast<size_t>(settings.jobs < 1 ? 1 : settings.jobs);
    const size_t ahead = jobs * 4;  // documents a worker may finish before the writer needs them
    const Clock::time_point start = Clock::now();

    std::vector<Slot> slots(total);
    std::mutex mutex;
    std::condition_variable slotDone;
    std::condition_variable writerMoved;
    size_t next = 0;     // the next input a worker takes
    size_t written = 0;  // inputs the writer has finished with
    size_t finished = 0;
    // Who sleeps: the input the writer waits for (total when it waits for
    // none), and the workers waiting for the writer to move on. A thread is
    // woken only when somebody waits for what it did: with many small files
    // a wake-up per document would cost more than reading it.
    size_t awaited = total;
    size_t idleWorkers = 0;

    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> consumed{0};
    ReadSettings read;
    read.chunkSize = settings.chunkSize;
    read.records = formatter.WantsRecords();
    read.segments = formatter.WantsSegments();
    read.stream = formatter.WantsStream();
    read.served = &served;
    read.consumed = &consumed;
    const uint64_t totalSize = settings.progress ? TotalSize(inputs) : 0;

    auto work = [&]() {
        Workspace workspace(formatter);
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                const auto mayTake = [&] { return next >= total || next < written + ahead; };
                if (!mayTake()) {
                    ++idleWorkers;
                    writerMoved.wait(lock, mayTake);
                    --idleWorkers;
                }
                if (next >= total) return;
                index = next++;
            }
            Slot slot;
            const Input& input = inputs[index];
            std::string error;
            slot.ok = ReadDocument(api, input, read, workspace, slot.output, slot.bytes, error);
            if (!slot.ok) {
                slot.output.head.clear();
                slot.output.body.Clear();
                slot.message = "hl7dump: " + input.display + ": " + error + "\n";
            }
            bool wake;
            {
                std::lock_guard<std::mutex> lock(mutex);
                slot.done = true;
                ++finished;
                slots[index] = std::move(slot);
                wake = awaited == index;
            }
            if (wake) slotDone.notify_one();  // only the writer waits for a slot
        }
    };

    std::vector<std::thread> workers;
    for (size_t i = 0; i < jobs && i < total; ++i) workers.emplace_back(work);

    const bool stdoutTerminal = IsTerminal(stdout);
    ProgressBar bar(settings.progress);
    auto tick = [&](size_t done) {
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed >= std::chrono::seconds(1)) {
            bar.Draw(ProgressLine(done, total, served.load(std::memory_order_relaxed),
                                  consumed.load(std::memory_order_relaxed), totalSize,
                                  Seconds(elapsed)));
        }
    };

    bool allOk = true;
    uint64_t totalBytes = 0;
    size_t failures = 0;
    const std::string separator = formatter.Separator();
    bool anyOutput = false;
    // One large buffer in front of standard output; spools are copied
    // through it.
    std::vector<char> copy;
    std::setvbuf(stdout, nullptr, _IOFBF, 1u << 20);
    std::string head = formatter.Begin();
    std::fwrite(head.data(), 1, head.size(), stdout);

    for (size_t index = 0; index < total; ++index) {
        Slot slot;
        bool wake;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!slots[index].done) {
                awaited = index;
                slotDone.wait_for(lock, std::chrono::milliseconds(100));
                if (settings.progress) {
                    const size_t done = finished;
                    lock.unlock();
                    tick(done);
                    lock.lock();
                }
            }
            awaited = total;
            slot = std::move(slots[index]);
            slots[index] = Slot();
            written = index + 1;
            wake = idleWorkers > 0;
        }
        if (wake) writerMoved.notify_all();

        totalBytes += slot.bytes;
        if (slot.ok) {
            if (stdoutTerminal) bar.Clear();
            if (anyOutput) std::fwrite(separator.data(), 1, separator.size(), stdout);
            std::fwrite(slot.output.head.data(), 1, slot.output.head.size(), stdout);
            std::string error;
            if (!slot.output.body.CopyTo(stdout, copy, error)) {
                slot.ok = false;
                slot.message = "hl7dump: " + inputs[index].display + ": " + error + "\n";
            }
            anyOutput = true;
            if (stdoutTerminal) std::fflush(stdout);
        }
        if (!slot.ok) {
            allOk = false;
            ++failures;
            // Flushed first, so that the message stands where the file's output
            // would have been when both streams go to one place.
            std::fflush(stdout);
            bar.Clear();
            std::fputs(slot.message.c_str(), stderr);
        }
        if (settings.progress) tick(index + 1);
    }
    for (std::thread& worker : workers) worker.join();

    std::string tail = formatter.End();
    std::fwrite(tail.data(), 1, tail.size(), stdout);
    bar.Clear();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("hl7dump: error writing standard output\n", stderr);
        allOk = false;
    }

    if (settings.stats) {
        const double seconds = Seconds(Clock::now() - start);
        char text[256];
        std::snprintf(text, sizeof text,
                      "hl7dump: %zu files, %zu failed, %llu bytes (%s) in %.3f s, %.2f MB/s\n",
                      total, failures, static_cast<unsigned long long>(totalBytes),
                      Megabytes(totalBytes).c_str(), seconds,
                      seconds > 0 ? static_cast<double>(totalBytes) / 1e6 / seconds : 0.0);
        std::fputs(text, stderr);
    }
    return allOk ? 0 : 1;
}

}  // namespace hl7dump
