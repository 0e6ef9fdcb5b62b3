// BatchProgress.
#include "progress.h"

#include <cstdio>
#include <sys/stat.h>

namespace hl7dump {

namespace {

using Clock = std::chrono::steady_clock;

// The share of a document's progress given to reading it (the parse, which
// the module runs in its first ReaderNextChunk call); the rest is the
// chunks' delivery and formatting, whose progress the module reports with
// each chunk. The share is about what reading takes of a large document in
// the default format (docs/benchmarks.md, section 7).
constexpr double kReadShare = 0.6;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

BatchProgress::BatchProgress(bool shown, const std::vector<Input>& inputs, size_t workers, bool stream)
    : shown_(shown),
      total_(inputs.size()),
      readShare_(stream ? kReadShare : 1.0),
      start_(Clock::now()),
      sizes_(shown ? InputSizes(inputs) : std::vector<uint64_t>()),
      workers_(workers),
      bar_(shown) {
    for (uint64_t size : sizes_) totalSize_ += size;
    hasSize_ = !sizes_.empty() && totalSize_ > 0;
}

std::atomic<int32_t>* BatchProgress::ChunkProgress(size_t worker) {
    return shown_ ? &workers_[worker].percent : nullptr;
}

void BatchProgress::Started(size_t worker, size_t index) {
    if (!shown_) return;
    Worker& shown = workers_[worker];
    shown.percent.store(-1, std::memory_order_relaxed);
    shown.size.store(hasSize_ ? sizes_[index] : 0, std::memory_order_relaxed);
    shown.active.store(true, std::memory_order_relaxed);
}

void BatchProgress::Finished(size_t worker, size_t index) {
    if (!shown_) return;
    // Before the slot is filed: the writer counts it as done from then on.
    if (hasSize_) deliveredDone_.fetch_add(sizes_[index], std::memory_order_relaxed);
    finishedCount_.fetch_add(1, std::memory_order_relaxed);
    workers_[worker].active.store(false, std::memory_order_relaxed);
}

// The share of the run done. With the sizes known, the bytes taken from
// the files measure the reading, and the documents done and the chunks'
// progress of those in hand, weighted by size, the delivering; else each
// file counts one, and one in hand counts for its reading once its first
// chunk is in. A document counts whole only once it is written out, so
// that the bar is full only at the end.
double BatchProgress::Fraction(size_t done) const {
    if (done >= total_) return 1.0;
    double share;
    if (hasSize_) {
        const uint64_t taken = consumed_.load(std::memory_order_relaxed);
        double delivered = static_cast<double>(deliveredDone_.load(std::memory_order_relaxed));
        for (const Worker& p : workers_) {
            if (!p.active.load(std::memory_order_relaxed)) continue;
            const int32_t percent = p.percent.load(std::memory_order_relaxed);
            if (percent > 0) {
                delivered += static_cast<double>(p.size.load(std::memory_order_relaxed)) * percent / 100.0;
            }
        }
        const double size = static_cast<double>(totalSize_);
        const double reading = static_cast<double>(taken < totalSize_ ? taken : totalSize_) / size;
        share = readShare_ * reading + (1.0 - readShare_) * (delivered < size ? delivered : size) / size;
    } else {
        double files = static_cast<double>(finishedCount_.load(std::memory_order_relaxed));
        for (const Worker& p : workers_) {
            if (!p.active.load(std::memory_order_relaxed)) continue;
            const int32_t percent = p.percent.load(std::memory_order_relaxed);
            if (percent >= 0) files += readShare_ + (1.0 - readShare_) * percent / 100.0;
        }
        share = files / static_cast<double>(total_);
    }
    return share < 0.999 ? share : 0.999;
}

void BatchProgress::Tick(size_t done, bool last) {
    if (!shown_) return;
    const Clock::duration elapsed = Clock::now() - start_;
    if (elapsed >= std::chrono::seconds(1) || (last && bar_.Shown())) {
        bar_.Draw(ProgressLine(done, total_, served_.load(std::memory_order_relaxed), Fraction(done),
                               hasSize_, Seconds(elapsed)),
                  last);
    }
}

}  // namespace hl7dump
