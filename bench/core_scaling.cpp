// hl7_core_scaling: what the machine itself gives N threads at once, for
// setting beside the scaling of the module and of hl7dump -j.
//
//   hl7_core_scaling [--threads 1,2,4,8] [--reps 7] [--fresh-mb 26]
//
// Two kinds of work, each run by N threads at once, every thread doing the
// same amount as the single thread does alone:
//
//   cache  copies between two 64 KiB buffers of the thread's own, which stay
//          in the core's caches: work that shares nothing with the other
//          threads. Below N x, the cores are not the machine's alone (a
//          virtual machine whose processors share physical cores with each
//          other or with other guests).
//   fresh  maps --fresh-mb of fresh memory and writes every page once, then
//          gives it back: what a worker pays for the token stream of its
//          first document, with the system zeroing each page first.
//
// Prints a markdown table: for each N the median seconds of one round and
// the aggregate scaling, N x (one thread's time) / (N threads' time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCacheBuffer = 64u << 10;
constexpr int kCacheRounds = 40000;  // about 2.6 GB of copying per thread

void CacheWork(unsigned char* sink) {
    std::vector<unsigned char> from(kCacheBuffer, 1), to(kCacheBuffer);
    for (int round = 0; round < kCacheRounds; ++round) {
        std::memcpy(to.data(), from.data(), kCacheBuffer);
        // Each round depends on the last, so no copy can be left out.
        from[static_cast<size_t>(round) % kCacheBuffer] = static_cast<unsigned char>(to[round & 63] + 1);
    }
    *sink = to[kCacheBuffer / 2];
}

bool FreshWork(size_t bytes, unsigned char* sink) {
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
#  if defined(MADV_HUGEPAGE)
    madvise(p, bytes, MADV_HUGEPAGE);  // as the tools' host allocator asks
#  endif
    volatile unsigned char* page = static_cast<unsigned char*>(p);
    for (size_t at = 0; at < bytes; at += 4096) page[at] = 1;
    *sink = page[bytes / 2];
    munmap(p, bytes);
    return true;
#else
    std::vector<unsigned char> block(bytes);
    for (size_t at = 0; at < bytes; at += 4096) block[at] = 1;
    *sink = block[bytes / 2];
    return true;
#endif
}

// Seconds for n threads to do one round each, started together.
double Round(int n, bool fresh, size_t freshBytes) {
    std::vector<unsigned char> sinks(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    bool failed = false;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
        unsigned char* sink = &sinks[static_cast<size_t>(i)];
        threads.emplace_back([=, &failed] {
            if (fresh) {
                if (!FreshWork(freshBytes, sink)) failed = true;
            } else {
                CacheWork(sink);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "hl7_core_scaling: cannot map %zu bytes\n", freshBytes);
        std::exit(1);
    }
    return seconds;
}

std::vector<int> ParseList(const char* text) {
    std::vector<int> values;
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            const int value = std::atoi(item.c_str());
            if (value < 1 || value > 1024) {
                std::fprintf(stderr, "hl7_core_scaling: bad thread count '%s'\n", item.c_str());
                std::exit(2);
            }
            values.push_back(value);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threads = {1, 2, 4, 8};
    int reps = 7;
    double freshMb = 26;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = ParseList(argv[++i]);
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (arg == "--fresh-mb" && i + 1 < argc) {
            freshMb = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: hl7_core_scaling [--threads 1,2,4,8] [--reps 7] [--fresh-mb 26]\n");
            return 2;
        }
    }
    if (reps < 1 || freshMb <= 0 || freshMb > 4096) {
        std::fprintf(stderr, "hl7_core_scaling: bad --reps or --fresh-mb\n");
        return 2;
    }
    if (std::find(threads.begin(), threads.end(), 1) == threads.end()) threads.insert(threads.begin(), 1);
    const size_t freshBytes = static_cast<size_t>(freshMb * 1024 * 1024) & ~static_cast<size_t>(4095);

    // Rounds alternate between the thread counts, repetition by repetition,
    // so that the machine's load falls on all of them alike.
    std::vector<std::vector<double>> cache(threads.size()), fresh(threads.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t k = 0; k < threads.size(); ++k) {
            cache[k].push_back(Round(threads[k], false, freshBytes));
            fresh[k].push_back(Round(threads[k], true, freshBytes));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double cacheOne = median(cache[0]);
    const double freshOne = median(fresh[0]);
    std::printf("| threads | cache s | cache scaling | fresh %.0f MiB s | fresh scaling |\n", freshMb);
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (size_t k = 0; k < threads.size(); ++k) {
        const double n = threads[k];
        const double c = median(cache[k]);
        const double f = median(fresh[k]);
        std::printf("| %d | %.4f | %.2fx | %.4f | %.2fx |\n", threads[k], c, n * cacheOne / c, f,
                    n * freshOne / f);
    }
    return 0;
}
