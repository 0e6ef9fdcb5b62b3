// The batch: worker threads read and format documents; the main thread writes
// their outputs in input order and draws the progress bar.
//
// Each worker takes the next input, drives the module through it with a
// reader context and a host allocator of its own (the module keeps no shared
// state, so contexts on different threads are independent), formats the
// result and files it in the input's slot. The main thread waits for slot 0,
// 1, 2, ... in turn and writes each as soon as it is done. Workers run at most
// a few documents ahead of the writer, so a slow document early in a large
// batch does not make the rest pile up in memory.
#include "batch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "terminal.h"

namespace hl7dump {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    bool done = false;
    bool ok = false;
    std::string output;   // for standard output
    std::string message;  // for standard error
    uint64_t bytes = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// "[#########...........]  12/120 files  3.41 MB  1.20 MB/s"
std::string ProgressLine(size_t done, size_t total, uint64_t bytes, double seconds) {
    constexpr size_t kWidth = 24;
    const size_t filled = total == 0 ? kWidth : done * kWidth / total;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    char text[128];
    std::snprintf(text, sizeof text, "  %zu/%zu files  %s  %.2f MB/s", done, total,
                  Megabytes(bytes).c_str(),
                  seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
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
    uint64_t finishedBytes = 0;

    auto work = [&]() {
        std::vector<uint8_t> buffer;
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                writerMoved.wait(lock, [&] { return next >= total || next < written + ahead; });
                if (next >= total) return;
                index = next++;
            }
            Slot slot;
            const Input& input = inputs[index];
            try {
                DocumentReport report;
                std::string error;
                slot.ok = ReadDocument(api, input, settings.chunkSize, buffer, report, error);
                slot.bytes = report.bytes;
                if (slot.ok) {
                    slot.output = formatter.Format(report);
                } else {
                    slot.message = "hl7dump: " + input.display + ": " + error + "\n";
                }
            } catch (const std::exception& e) {
                slot.ok = false;
                slot.output.clear();
                slot.message = "hl7dump: " + input.display + ": " + e.what() + "\n";
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slot.done = true;
                finishedBytes += slot.bytes;
                ++finished;
                slots[index] = std::move(slot);
            }
            slotDone.notify_all();
        }
    };

    std::vector<std::thread> workers;
    for (size_t i = 0; i < jobs && i < total; ++i) workers.emplace_back(work);

    const bool stdoutTerminal = IsTerminal(stdout);
    ProgressBar bar(settings.progress);
    auto tick = [&](size_t done, uint64_t bytes) {
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed >= std::chrono::seconds(1)) {
            bar.Draw(ProgressLine(done, total, bytes, Seconds(elapsed)));
        }
    };

    bool allOk = true;
    uint64_t totalBytes = 0;
    size_t failures = 0;
    const std::string separator = formatter.Separator();
    bool anyOutput = false;
    std::string head = formatter.Begin();
    std::fwrite(head.data(), 1, head.size(), stdout);

    for (size_t index = 0; index < total; ++index) {
        Slot slot;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!slots[index].done) {
                slotDone.wait_for(lock, std::chrono::milliseconds(100));
                if (settings.progress) {
                    const size_t done = finished;
                    const uint64_t bytes = finishedBytes;
                    lock.unlock();
                    tick(done, bytes);
                    lock.lock();
                }
            }
            slot = std::move(slots[index]);
            slots[index] = Slot();
            written = index + 1;
        }
        writerMoved.notify_all();

        totalBytes += slot.bytes;
        if (!slot.output.empty()) {
            if (stdoutTerminal) bar.Clear();
            if (anyOutput) std::fwrite(separator.data(), 1, separator.size(), stdout);
            std::fwrite(slot.output.data(), 1, slot.output.size(), stdout);
            anyOutput = true;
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
        if (settings.progress) tick(index + 1, totalBytes);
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
