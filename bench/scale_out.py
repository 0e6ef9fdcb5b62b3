#!/usr/bin/env python3
"""Throughput of convert (python/hl7reader) on a local Dask cluster.

    /usr/bin/python3 bench/scale_out.py [--files N] [--size-kb K] [--workers 1,2,4]
                                        [--files-per-task N] [--reps R] [--bin DIR]

Generates N documents of about K KiB each with hl7gen (seeds 1..N, so the
set is always the same) into build/scale-out/corpus/, then, for each
number of workers, starts a local cluster of that many single-threaded
worker processes and times convert over the whole set into a fresh output
directory, R times (the median counts). The cluster's start and a warm-up
conversion are left out. For scale, it also times one hl7dump process over
the same files writing one JSON Lines file (hl7dump -j 1 and -j W).

Prints one table row per run: documents per second and MB/s of input
(1 MB = 1,000,000 bytes). Needs hl7gen and hl7dump from a build with
-DHL7READER_BUILD_BENCH=ON (default --bin: build/scale-out/bin).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "python"))


def generate(hl7gen, folder, count, size_kb):
    """count documents of size_kb KiB, made once and kept."""
    stamp = os.path.join(folder, f".made-{count}-{size_kb}")
    if os.path.exists(stamp):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    size_mb = f"{size_kb / 1024:.6f}"
    for seed in range(1, count + 1):
        # 100 documents a folder, as archives are usually laid out.
        sub = os.path.join(folder, f"{(seed - 1) // 100:04d}")
        os.makedirs(sub, exist_ok=True)
        subprocess.run([hl7gen, "--seed", str(seed), "--size-mb", size_mb, "--quiet",
                        os.path.join(sub, f"doc-{seed:06d}.hl7")], check=True)
    open(stamp, "w").close()


def input_bytes(folder):
    total = 0
    for root, _, names in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, n)) for n in names
                     if not n.startswith("."))
    return total


def median_seconds(action, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=4000)
    parser.add_argument("--size-kb", type=float, default=8)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--files-per-task", default=None,
                        help="one number, or several (50,500,2000) to time each on every cluster")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--bin", default=os.path.join(SOURCE, "build", "scale-out", "bin"))
    options = parser.parse_args()

    import logging

    import distributed
    from hl7reader import convert
    from hl7reader.hl7dump import DEFAULT_FILES_PER_TASK

    hl7dump = os.path.join(options.bin, "hl7dump")
    corpus = os.path.join(SOURCE, "build", "scale-out", "corpus")
    generate(os.path.join(options.bin, "hl7gen"), corpus, options.files, options.size_kb)
    size = input_bytes(corpus)
    sizes = [int(n) for n in (options.files_per_task or str(DEFAULT_FILES_PER_TASK)).split(",")]
    workers = [int(w) for w in options.workers.split(",")]
    print(f"{options.files} documents, {size / 1e6:.1f} MB, median of {options.reps}, "
          f"{os.cpu_count()} cores")
    print("| run | seconds | docs/s | MB/s | vs hl7dump -j 1 |")
    print("|---|---:|---:|---:|---:|")

    def row(label, seconds, base):
        print(f"| {label} | {seconds:.3f} | {options.files / seconds:,.0f} | "
              f"{size / 1e6 / seconds:.1f} | {base / seconds:.2f}× |", flush=True)

    work = tempfile.mkdtemp(prefix="hl7-scale-out-bench-")

    def plain(jobs):
        # What one machine does without a cluster: one JSON Lines file.
        with open(os.path.join(work, "all.jsonl"), "wb") as out:
            subprocess.run([hl7dump, "--format=json", f"--jobs={jobs}", "--", corpus],
                           stdout=out, check=True)
            out.flush()
            os.fsync(out.fileno())

    try:
        base = median_seconds(lambda: plain(1), options.reps)
        row("hl7dump -j 1 > file, one process", base, base)
        for count in (w for w in workers if w > 1):
            seconds = median_seconds(lambda: plain(count), options.reps)
            row(f"hl7dump -j {count} > file, one process", seconds, base)
        for count in workers:
            with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                          dashboard_address=None,
                                          silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                for files_per_task in sizes:
                    def once():
                        output = os.path.join(work, f"w{count}")
                        report = convert([corpus], output, client=client, hl7dump=hl7dump,
                                         files_per_task=files_per_task)
                        assert report.ok == options.files, report
                        shutil.rmtree(output)

                    once()  # warm-up: workers import the package, caches fill
                    row(f"convert, local cluster of {count}, {files_per_task} files per task",
                        median_seconds(once, options.reps), base)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
