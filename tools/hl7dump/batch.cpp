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
//
// A document that fails where memory ran short (see
// DocumentOutput::memoryShort) may have failed only because the other
// workers held memory at the time. When its turn to be written comes, the
// writer pauses the workers, has each give its memory back, and reads the
// document again alone; so a batch gives the documents a run with one job
// gives, also under a limit on memory.
#include "batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <sys/stat.h>

#include "messages.h"
#include "output.h"
#include "terminal.h"

namespace hl7dump {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    bool done = false;
    bool ok = false;
    bool memoryShort = false;  // failed where memory ran short: read again alone
    DocumentOutput output;  // for standard output
    std::string cause;      // for standard error and the report, when !ok
    uint64_t bytes = 0;
};

// The share of a document's progress given to reading it (the parse, which
// the module runs in its first ReaderNextChunk call); the rest is the
// chunks' delivery and formatting, whose progress the module reports with
// each chunk. The share is about what reading takes of a large document in
// the default format (docs/benchmarks.md, section 7).
constexpr double kReadShare = 0.6;

// What the progress display knows of the document a worker has in hand.
struct WorkerProgress {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> size{0};     // the input file's size, when the sizes are known
    std::atomic<int32_t> percent{-1};  // the last chunk's progress; -1 before the first
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The size of each input file; empty when some size is unknown (standard
// input, a pipe), which leaves the bar counting files and no ETA.
std::vector<uint64_t> InputSizes(const std::vector<Input>& inputs) {
    std::vector<uint64_t> sizes;
    sizes.reserve(inputs.size());
    for (const Input& input : inputs) {
        if (input.isStdin || !input.error.empty()) return {};
        struct stat info;
        if (stat(input.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
        sizes.push_back(static_cast<uint64_t>(info.st_size));
    }
    return sizes;
}

// "[#########...........]  12/120 files  3.41 MB  1.20 MB/s  ETA 0:42"
// done is the files written out, bytes what the host streams served (the
// decompressed bytes of a .gz); fraction is the share of the whole run
// done, which fills the bar, and gives the ETA when the sizes of the
// inputs are known (hasSize).
std::string ProgressLine(size_t done, size_t total, uint64_t bytes, double fraction, bool hasSize,
                         double seconds) {
    constexpr size_t kWidth = 24;
    if (fraction > 1.0) fraction = 1.0;
    const size_t filled = static_cast<size_t>(fraction * kWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    char text[160];
    int n = std::snprintf(text, sizeof text, "  %zu/%zu files  %s  %.2f MB/s", done, total,
                          Megabytes(bytes).c_str(),
                          seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    if (hasSize && fraction > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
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
    // Who sleeps: the input the writer waits for (total when it waits for
    // none), and the workers waiting for the writer to move on. A thread is
    // woken only when somebody waits for what it did: with many small files
    // a wake-up per document would cost more than reading it.
    size_t awaited = total;
    size_t idleWorkers = 0;
    // The writer's pause for a document read again alone: no worker takes
    // an input while paused; busy counts the documents in hand, and each
    // worker drops its workspace (its host memory and buffers) when it sees
    // a new release round, recording the round in released (kGone once it
    // has ended and holds nothing).
    constexpr uint64_t kGone = ~uint64_t{0};
    bool paused = false;
    size_t busy = 0;
    uint64_t releaseRound = 0;
    std::vector<uint64_t> released(jobs, 0);

    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> consumed{0};
    ReadSettings read;
    read.chunkSize = settings.chunkSize;
    read.records = formatter.wantsRecords;
    read.segments = formatter.wantsSegments;
    read.stream = formatter.wantsStream;
    read.served = &served;
    read.consumed = &consumed;
    read.timeoutMs = settings.timeoutMs;

    // The progress of the run, when it is drawn: the bytes taken from the
    // files count for reading, the chunks' progress of each document in hand
    // and the sizes of the documents done for delivering them.
    const std::vector<uint64_t> sizes = settings.progress ? InputSizes(inputs) : std::vector<uint64_t>();
    uint64_t totalSize = 0;
    for (uint64_t size : sizes) totalSize += size;
    const bool hasSize = !sizes.empty() && totalSize > 0;
    const bool watched = settings.progress;
    const double readShare = read.stream ? kReadShare : 1.0;
    std::vector<WorkerProgress> progress(jobs);
    std::atomic<uint64_t> deliveredDone{0};  // the sizes of the documents done
    std::atomic<size_t> finishedCount{0};    // the documents done

    // Takes the next input, reads it and files its slot; false when every
    // input is taken.
    auto readNext = [&](std::unique_ptr<Workspace>& workspace, uint64_t& round,
                        const ReadSettings& mine, WorkerProgress& shown) {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto mayTake = [&] { return next >= total || (!paused && next < written + ahead); };
            for (;;) {
                if (round != releaseRound) {
                    workspace.reset();
                    round = releaseRound;
                    slotDone.notify_all();
                }
                if (mayTake()) break;
                ++idleWorkers;
                writerMoved.wait(lock, [&] { return mayTake() || round != releaseRound; });
                --idleWorkers;
            }
            if (next >= total) {
                workspace.reset();
                round = kGone;
                slotDone.notify_all();
                return false;
            }
            index = next++;
            ++busy;
        }
        if (!workspace) workspace = std::make_unique<Workspace>(formatter);
        if (watched) {
            shown.percent.store(-1, std::memory_order_relaxed);
            shown.size.store(hasSize ? sizes[index] : 0, std::memory_order_relaxed);
            shown.active.store(true, std::memory_order_relaxed);
        }
        Slot slot;
        const Input& input = inputs[index];
        slot.ok = ReadDocument(api, input, mine, *workspace, slot.output, slot.bytes, slot.cause);
        slot.memoryShort = !slot.ok && slot.output.memoryShort;
        if (!slot.ok) {
            slot.output.head.clear();
            slot.output.body.Clear();
        }
        if (watched) {
            // Before the slot is filed: the writer counts it as done from then on.
            if (hasSize) deliveredDone.fetch_add(sizes[index], std::memory_order_relaxed);
            finishedCount.fetch_add(1, std::memory_order_relaxed);
            shown.active.store(false, std::memory_order_relaxed);
        }
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot.done = true;
            slots[index] = std::move(slot);
            --busy;
            wake = awaited == index || (paused && busy == 0);
        }
        if (wake) slotDone.notify_one();  // only the writer waits on slotDone
        return true;
    };
    auto settingsFor = [&](WorkerProgress& shown) {
        ReadSettings mine = read;
        if (watched) mine.chunkProgress = &shown.percent;
        return mine;
    };
    auto work = [&](size_t worker) {
        std::unique_ptr<Workspace> workspace;
        const ReadSettings mine = settingsFor(progress[worker]);
        while (readNext(workspace, released[worker], mine, progress[worker])) {
        }
    };

    // A system that refuses a thread (a limit on processes or threads) gets
    // the batch read with the workers that did start; with none, the main
    // thread reads each document itself before writing it. The output is
    // the same either way; one line says why the batch runs with fewer jobs.
    std::vector<std::thread> workers;
    const size_t wanted = jobs < total ? jobs : total;
    for (size_t i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(work, i);
        } catch (const std::system_error& error) {
            // (With one job wanted, the main thread reading is the same.)
            const size_t left = workers.empty() ? 1 : workers.size();
            if (left < wanted) {
                const std::string with = workers.empty() ? "1 job, on the main thread"
                                         : left == 1     ? "1 job"
                                                         : std::to_string(left) + " jobs";
                std::fprintf(stderr, "hl7dump: cannot start worker thread %zu of %zu: %s; reading with %s\n",
                             i + 1, wanted, error.code().message().c_str(), with.c_str());
            }
            break;
        }
    }
    // The main thread's workspace, when no worker started.
    std::unique_ptr<Workspace> ownWorkspace;
    uint64_t ownRound = 0;
    const bool ownReading = workers.empty() && total > 0;
    const ReadSettings ownSettings = settingsFor(progress[0]);

    // Reads the document of slot again on the writer's thread, once every
    // worker has given its memory back and none holds a document.
    auto readAlone = [&](size_t index, Slot& slot) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            paused = true;
            ++releaseRound;
            writerMoved.notify_all();
            const auto alone = [&] {
                if (busy > 0) return false;
                for (size_t w = 0; w < workers.size(); ++w) {
                    if (released[w] != releaseRound && released[w] != kGone) return false;
                }
                return true;
            };
            while (!alone()) slotDone.wait_for(lock, std::chrono::milliseconds(100));
        }
        {
            Workspace workspace(formatter);
            slot = Slot();
            slot.ok = ReadDocument(api, inputs[index], ownSettings, workspace, slot.output, slot.bytes,
                                   slot.cause);
            if (!slot.ok) {
                slot.output.head.clear();
                slot.output.body.Clear();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            paused = false;
        }
        writerMoved.notify_all();
    };

    const bool stdoutTerminal = IsTerminal(stdout);
    ProgressBar bar(settings.progress);
    // The share of the run done. With the sizes known, the bytes taken from
    // the files measure the reading, and the documents done and the chunks'
    // progress of those in hand, weighted by size, the delivering; else each
    // file counts one, and one in hand counts for its reading once its first
    // chunk is in. A document counts whole only once it is written out, so
    // that the bar is full only at the end.
    auto fraction = [&](size_t done) {
        if (done >= total) return 1.0;
        double share;
        if (hasSize) {
            const uint64_t taken = consumed.load(std::memory_order_relaxed);
            double delivered = static_cast<double>(deliveredDone.load(std::memory_order_relaxed));
            for (const WorkerProgress& p : progress) {
                if (!p.active.load(std::memory_order_relaxed)) continue;
                const int32_t percent = p.percent.load(std::memory_order_relaxed);
                if (percent > 0) {
                    delivered += static_cast<double>(p.size.load(std::memory_order_relaxed)) *
                                 percent / 100.0;
                }
            }
            const double size = static_cast<double>(totalSize);
            const double reading = static_cast<double>(taken < totalSize ? taken : totalSize) / size;
            share = readShare * reading + (1.0 - readShare) * (delivered < size ? delivered : size) / size;
        } else {
            double files = static_cast<double>(finishedCount.load(std::memory_order_relaxed));
            for (const WorkerProgress& p : progress) {
                if (!p.active.load(std::memory_order_relaxed)) continue;
                const int32_t percent = p.percent.load(std::memory_order_relaxed);
                if (percent >= 0) files += readShare + (1.0 - readShare) * percent / 100.0;
            }
            share = files / static_cast<double>(total);
        }
        return share < 0.999 ? share : 0.999;
    };
    auto tick = [&](size_t done, bool last) {
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed >= std::chrono::seconds(1) || (last && bar.Shown())) {
            bar.Draw(ProgressLine(done, total, served.load(std::memory_order_relaxed),
                                  fraction(done), hasSize, Seconds(elapsed)),
                     last);
        }
    };

    size_t failures = 0;
    uint64_t totalBytes = 0;
    const std::string& separator = formatter.separator;
    bool anyOutput = false;
    // The first failure of the output or the report, which ends the batch.
    std::string outputError;
    int writeErrno = 0;
    auto outputFailed = [&]() {
        if (writeErrno == 0 && std::ferror(stdout)) writeErrno = errno != 0 ? errno : EIO;
        return writeErrno != 0;
    };
    // One large buffer in front of standard output; spools are copied
    // through it.
    std::vector<char> copy;
    std::setvbuf(stdout, nullptr, _IOFBF, 1u << 20);
    const std::string& head = formatter.begin;
    errno = 0;
    std::fwrite(head.data(), 1, head.size(), stdout);

    for (size_t index = 0; index < total && !outputFailed() && outputError.empty(); ++index) {
        if (ownReading) readNext(ownWorkspace, ownRound, ownSettings, progress[0]);
        Slot slot;
        bool wake;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!slots[index].done) {
                awaited = index;
                slotDone.wait_for(lock, std::chrono::milliseconds(100));
                if (settings.progress) {
                    lock.unlock();
                    tick(index, false);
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
        if (slot.memoryShort && workers.size() > 1) readAlone(index, slot);

        const Input& input = inputs[index];
        totalBytes += slot.bytes;
        if (slot.ok) {
            if (stdoutTerminal) bar.Clear();
            errno = 0;
            if (anyOutput) std::fwrite(separator.data(), 1, separator.size(), stdout);
            std::fwrite(slot.output.head.data(), 1, slot.output.head.size(), stdout);
            if (!slot.output.body.CopyTo(stdout, copy, slot.cause)) slot.ok = false;
            anyOutput = true;
            if (stdoutTerminal) std::fflush(stdout);
            if (outputFailed()) break;  // this document is not out: no report line
        }
        const char* status = "ok";
        std::string cause;
        if (!slot.ok) {
            status = "failed";
            cause = slot.cause;
            ++failures;
        } else if (!slot.output.segmentFound) {
            status = "no-hl7";
            cause = "no HL7 segment";
        }
        if (!cause.empty()) {
            // Flushed first, so that the message stands where the file's output
            // would have been when both streams go to one place.
            errno = 0;
            std::fflush(stdout);
            if (outputFailed()) break;
            bar.Clear();
            PrintFileMessage(input.display, cause);
        }
        if (settings.report != nullptr) {
            std::string error;
            if (!settings.report->Write(input.index, input.path, status, cause, error)) {
                outputError = FileMessage(settings.reportName, error);
            }
        }
        // (The last one is drawn once the output is complete.)
        if (settings.progress && index + 1 < total) tick(index + 1, false);
    }
    const bool finished = !outputFailed() && outputError.empty();
    if (!finished) {
        // No worker takes another input; those in hand are finished and dropped.
        {
            std::lock_guard<std::mutex> lock(mutex);
            next = total;
        }
        writerMoved.notify_all();
    }
    for (std::thread& worker : workers) worker.join();

    if (finished) {
        const std::string& tail = formatter.end;
        errno = 0;
        std::fwrite(tail.data(), 1, tail.size(), stdout);
        if (settings.progress) tick(total, true);
        std::fflush(stdout);
    }
    bar.Clear();
    int status = failures > 0 ? kExitFailures : kExitOk;
    if (outputFailed()) {
        const std::string cause = std::strerror(writeErrno);
        if (settings.outputName == "standard output") {
            std::fprintf(stderr, "hl7dump: error writing standard output: %s\n", cause.c_str());
        } else {
            PrintFileMessage(settings.outputName, "write error: " + cause);
        }
        status = kExitNotFinished;
    } else if (!outputError.empty()) {
        std::fputs(outputError.c_str(), stderr);
        status = kExitNotFinished;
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
    return status;
}

}  // namespace hl7dump
