// The batch: worker threads read and format documents (the Scheduler hands
// them out); the main thread writes their outputs in input order (the
// OrderedWriter), names each outcome on standard error and in the report,
// and draws the progress (BatchProgress).
//
// Each worker takes the next input, drives the module through it with a
// reader context and a host allocator of its own (the module keeps no shared
// state, so contexts on different threads are independent), formatting as
// the chunks arrive into the document's spool, and files the finished spool
// in the input's slot.
#include "batch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "messages.h"
#include "output.h"
#include "progress.h"
#include "scheduler.h"
#include "terminal.h"

namespace hl7dump {

namespace {

// Standard output in input order: the format's text before the first and
// after the last document and between two, and each document's head and
// body. The first write error ends the batch.
class OrderedWriter {
public:
    OrderedWriter(const Formatter& formatter, ProgressBar& bar)
        : formatter_(formatter), bar_(bar), terminal_(IsTerminal(stdout)) {
        // One large buffer in front of standard output; spools are copied
        // through it.
        std::setvbuf(stdout, nullptr, _IOFBF, 1u << 20);
        Write(formatter.begin);
    }

    // False when the body could not be copied from its spool (cause says
    // why); the output may then have failed too (Failed()).
    bool Document(DocumentOutput& output, std::string& cause) {
        if (terminal_) bar_.Clear();
        errno = 0;
        if (any_) std::fwrite(formatter_.separator.data(), 1, formatter_.separator.size(), stdout);
        std::fwrite(output.head.data(), 1, output.head.size(), stdout);
        const bool copied = output.body.CopyTo(stdout, copy_, cause);
        any_ = true;
        if (terminal_) std::fflush(stdout);
        return copied;
    }
    // Before a message: it stands where the file's output would have been
    // when both streams go to one place.
    void Flush() {
        errno = 0;
        std::fflush(stdout);
    }
    void End() {
        Write(formatter_.end);
    }
    bool Failed() {
        if (errno_ == 0 && std::ferror(stdout)) errno_ = errno != 0 ? errno : EIO;
        return errno_ != 0;
    }
    int Errno() const { return errno_; }

private:
    void Write(const std::string& text) {
        errno = 0;
        std::fwrite(text.data(), 1, text.size(), stdout);
    }

    const Formatter& formatter_;
    ProgressBar& bar_;
    const bool terminal_;
    bool any_ = false;
    int errno_ = 0;
    std::vector<char> copy_;
};

// Names a document's outcome: a failure or an input without HL7 on
// standard error, and every outcome in the report. False with the message
// for standard error when the report cannot be written.
bool NameOutcome(const Input& input, const Slot& slot, const BatchSettings& settings,
                 OrderedWriter& writer, ProgressBar& bar, std::string& reportError) {
    const char* status = "ok";
    std::string cause;
    if (!slot.ok) {
        status = "failed";
        cause = slot.cause;
    } else if (!slot.output.segmentFound) {
        status = "no-hl7";
        cause = "no HL7 segment";
    }
    if (!cause.empty()) {
        writer.Flush();
        if (writer.Failed()) return true;  // the batch ends on the output's error
        bar.Clear();
        PrintFileMessage(input.display, cause);
    }
    if (settings.report != nullptr) {
        std::string error;
        if (!settings.report->Write(input.index, input.path, status, cause, error)) {
            reportError = FileMessage(settings.reportName, error);
            return false;
        }
    }
    return true;
}

void PrintStats(size_t files, size_t failures, uint64_t bytes, double seconds) {
    char text[256];
    std::snprintf(text, sizeof text, "hl7dump: %zu files, %zu failed, %llu bytes (%s) in %.3f s, %.2f MB/s\n",
                  files, failures, static_cast<unsigned long long>(bytes), Megabytes(bytes).c_str(), seconds,
                  seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    std::fputs(text, stderr);
}

}  // namespace

// Starts one thread running work(i), or says why the system refused it.
// A function of its own with a plain name: the WebAssembly build, where
// every start is refused, allows catching an exception here alone.
extern "C" bool hl7dump_start_thread(std::vector<std::thread>& workers, const std::function<void(size_t)>& work,
                                     size_t i, std::string& why) {
    try {
        workers.emplace_back(work, i);
        return true;
    } catch (const std::system_error& error) {
        why = error.code().message();
        return false;
    }
}

namespace {

// Starts up to wanted workers running work(i). A system that refuses a
// thread (a limit on processes or threads) gets the batch read with the
// workers that did start; with none, the caller reads each document itself
// before writing it. The output is the same either way; one line says why
// the batch runs with fewer jobs.
std::vector<std::thread> StartWorkers(size_t wanted, const std::function<void(size_t)>& work) {
    std::vector<std::thread> workers;
    std::string why;
    for (size_t i = 0; i < wanted; ++i) {
        if (hl7dump_start_thread(workers, work, i, why)) continue;
        // (With one job wanted, the main thread reading is the same.)
        const size_t left = workers.empty() ? 1 : workers.size();
        if (left < wanted) {
            const std::string with = workers.empty() ? "1 job, on the main thread"
                                     : left == 1     ? "1 job"
                                                     : std::to_string(left) + " jobs";
            std::fprintf(stderr, "hl7dump: cannot start worker thread %zu of %zu: %s; reading with %s\n", i + 1,
                         wanted, why.c_str(), with.c_str());
        }
        break;
    }
    return workers;
}

}  // namespace

int RunBatch(const hostkit::ReaderApi& api, const Formatter& formatter,
             const std::vector<Input>& inputs, const BatchSettings& settings) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const size_t total = inputs.size();
    const size_t jobs = static_cast<size_t>(settings.jobs < 1 ? 1 : settings.jobs);

    Scheduler scheduler(total, jobs);
    BatchProgress progress(settings.progress, inputs, jobs, formatter.wantsStream);
    ReadSettings read;
    read.chunkSize = settings.chunkSize;
    read.records = formatter.wantsRecords;
    read.segments = formatter.wantsSegments;
    read.stream = formatter.wantsStream;
    read.served = progress.Served();
    read.consumed = progress.Consumed();
    read.timeoutMs = settings.timeoutMs;
    auto settingsFor = [&](size_t worker) {
        ReadSettings mine = read;
        mine.chunkProgress = progress.ChunkProgress(worker);
        return mine;
    };

    // One document read into its slot; failed, its output is dropped.
    auto readInto = [&](size_t index, const ReadSettings& mine, Workspace& workspace, Slot& slot) {
        slot.ok = ReadDocument(api, inputs[index], mine, workspace, slot.output, slot.bytes, slot.cause);
        slot.memoryShort = !slot.ok && slot.output.memoryShort;
        if (!slot.ok) {
            slot.output.head.clear();
            slot.output.body.Clear();
        }
    };
    // Takes the next input, reads it and files its slot; false when every
    // input is taken. The workspace is made when needed and dropped when the
    // scheduler asks for the worker's memory.
    auto readNext = [&](size_t worker, std::unique_ptr<Workspace>& workspace, const ReadSettings& mine) {
        size_t index = 0;
        if (!scheduler.Take(worker, [&] { workspace.reset(); }, index)) return false;
        if (!workspace) workspace = std::make_unique<Workspace>(formatter);
        progress.Started(worker, index);
        Slot slot;
        readInto(index, mine, *workspace, slot);
        progress.Finished(worker, index);
        scheduler.File(index, std::move(slot));
        return true;
    };
    std::vector<std::thread> workers = StartWorkers(jobs < total ? jobs : total, [&](size_t worker) {
        std::unique_ptr<Workspace> workspace;
        const ReadSettings mine = settingsFor(worker);
        while (readNext(worker, workspace, mine)) {
        }
    });
    // The main thread's workspace, when no worker started.
    std::unique_ptr<Workspace> ownWorkspace;
    const bool ownReading = workers.empty() && total > 0;
    const ReadSettings ownSettings = settingsFor(0);

    ProgressBar& bar = progress.Bar();
    OrderedWriter writer(formatter, bar);
    size_t failures = 0;
    uint64_t totalBytes = 0;
    std::string reportError;  // the report's first write failure, which ends the batch
    for (size_t index = 0; index < total && !writer.Failed() && reportError.empty(); ++index) {
        if (ownReading) readNext(0, ownWorkspace, ownSettings);
        Slot slot = scheduler.Await(index, [&] { progress.Tick(index, false); });
        if (slot.memoryShort && workers.size() > 1) {
            // Read again alone, on this thread, once every worker has given
            // its memory back and none holds a document.
            scheduler.PauseAlone(workers.size());
            {
                Workspace workspace(formatter);
                slot = Slot();
                readInto(index, ownSettings, workspace, slot);
            }
            scheduler.Resume();
        }
        totalBytes += slot.bytes;
        if (slot.ok) {
            if (!writer.Document(slot.output, slot.cause)) slot.ok = false;
            if (writer.Failed()) break;  // this document is not out: no report line
        }
        if (!slot.ok) ++failures;
        if (!NameOutcome(inputs[index], slot, settings, writer, bar, reportError)) break;
        if (writer.Failed()) break;
        // (The last one is drawn once the output is complete.)
        if (index + 1 < total) progress.Tick(index + 1, false);
    }
    const bool finished = !writer.Failed() && reportError.empty();
    if (!finished) scheduler.Stop();
    for (std::thread& worker : workers) worker.join();

    if (finished) {
        writer.End();
        progress.Tick(total, true);
        std::fflush(stdout);
    }
    bar.Clear();
    int status = failures > 0 ? kExitFailures : kExitOk;
    if (writer.Failed()) {
        const std::string cause = std::strerror(writer.Errno());
        if (settings.outputName == "standard output") {
            std::fprintf(stderr, "hl7dump: error writing standard output: %s\n", cause.c_str());
        } else {
            PrintFileMessage(settings.outputName, "write error: " + cause);
        }
        status = kExitNotFinished;
    } else if (!reportError.empty()) {
        std::fputs(reportError.c_str(), stderr);
        status = kExitNotFinished;
    }
    if (settings.stats) {
        PrintStats(total, failures, totalBytes, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return status;
}

}  // namespace hl7dump
