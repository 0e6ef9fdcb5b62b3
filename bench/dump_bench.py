#!/usr/bin/env python3
"""hl7dump beside the module, in one run.

Times hl7dump in every output format (and --properties alone) on one large
generated document, and the module's whole pipeline through hl7_bench's lean
host on the same document, alternating them repetition by repetition so that
the machine's load falls on both alike. The module is timed twice: warm (its
chunks land in memory an earlier run already faulted in, as in a host that
reads one document after another) and cold (--cold-heap: every run faults in
fresh memory for its token stream, as a process that reads one document
must). The targets are judged against the warm figure; the cold one shows
what a fresh process cannot avoid. Then times hl7dump -j N over a batch of
generated files, the values of N alternating repetition by repetition, checks
that every N gives the output of -j 1, and sets beside each N the module's
own scaling at N threads in one process (hl7_bench --threads on a file of the
batch, taken in every repetition), the most a host can get from the module on
this machine; the scaling
of hl7dump -p -j N over the same batch (the module's share of the work, in
hl7dump's own processes); and the scaling of one round alone (N files at -j N
against one file at -j 1: every worker's first document, whose memory is
fresh); and what the machine itself gives N threads at once (hl7_core_scaling:
in-cache work, and getting fresh memory). Prints
markdown tables with the ratios, the peak RSS of each hl7dump run, and
whether each meets its target:

  text, json, xml to /dev/null  >= 0.4 x the module's MB/s
  --properties                  >= 0.8 x
  records                       >= 0.25 x
  peak RSS on one file          <= the module's token stream + 32 MB
  -j N                          >= 0.9 x the module's own scaling at N threads

  bench/dump_bench.py --bin build/bench/bin [--size-mb 100] [--files 16 x highest N]
                      [--file-mb 4] [--jobs 1,2,4,8] [--reps 7] [--work DIR]
                      [--dump NAME=PATH]...

--dump puts other hl7dump builds in the same run (an older build, or one
with a mechanism left out), each named in the tables; their runs take
turns with the others' in every repetition. Without it, BIN/hl7dump alone.

Needs hl7dump, hl7_bench and hl7gen in --bin, and uses hl7_core_scaling when
it is there (bench/run.sh builds them; so does a build with
-DHL7READER_BUILD_BENCH=ON). Documents are generated into
--work (default: BIN/../dump-bench) once and reused.
"""

import argparse
import hashlib
import os
import random
import re
import statistics
import subprocess
import sys
import time

FORMATS = [("text", ["-f", "text"], 0.4), ("json", ["-f", "json"], 0.4),
           ("xml", ["-f", "xml"], 0.4), ("records", ["-f", "records"], 0.25),
           ("-p", ["-p"], 0.8)]
RSS_SLACK_MB = 32


def run_measured(argv, stdout=subprocess.DEVNULL):
    """Runs argv; returns (seconds, peak RSS in MB, exit status)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    err = process.stderr.read()
    process.stderr.close()
    if process.returncode != 0:
        sys.exit("dump_bench: %s failed (%d): %s" % (" ".join(argv), process.returncode,
                                                     err.decode(errors="replace")))
    return seconds, usage.ru_maxrss / 1024.0, process.returncode


def module_run(bench, document, cold=False):
    """One hl7_bench pipeline row: (module MB/s, token stream MB)."""
    argv = [bench, "--input", document, "--threads", "1", "--reps", "1"]
    if cold:
        argv.append("--cold-heap")
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         check=True).stdout.decode()
    row = re.search(r"^\|\s+1 \|\s+([0-9.]+) \|", out, re.M)
    stream = re.search(r"token stream:\s+module ([0-9.]+) MB", out)
    if not row or not stream:
        sys.exit("dump_bench: cannot read hl7_bench's output:\n" + out)
    return float(row.group(1)), float(stream.group(1))


def module_scaling(bench, document, jobs, reps):
    """The module's aggregate speed at each thread count in one process,
    relative to one thread (hl7_bench's own scaling column, warm)."""
    out = subprocess.run([bench, "--input", document, "--threads", ",".join(map(str, jobs)),
                          "--reps", str(reps)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    scaling = {}
    for match in re.finditer(r"^\|\s+(\d+) \|[^|]*\|[^|]*\|[^|]*\|\s+([0-9.]+)x \|", out, re.M):
        scaling[int(match.group(1))] = float(match.group(2))
    if set(scaling) != set(jobs):
        sys.exit("dump_bench: cannot read hl7_bench's scaling:\n" + out)
    return scaling


def machine_scaling(core, jobs, reps):
    """What the machine gives N threads at once (hl7_core_scaling): the
    scaling of in-cache work and of getting fresh memory, by N; None when
    the program is not in --bin."""
    if not os.path.exists(core):
        return None
    out = subprocess.run([core, "--threads", ",".join(map(str, jobs)), "--reps", str(reps)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    scaling = {}
    for match in re.finditer(r"^\|\s+(\d+) \|[^|]*\|\s+([0-9.]+)x \|[^|]*\|\s+([0-9.]+)x \|", out, re.M):
        scaling[int(match.group(1))] = (float(match.group(2)), float(match.group(3)))
    if set(scaling) != set(jobs):
        sys.exit("dump_bench: cannot read hl7_core_scaling's output:\n" + out)
    return scaling


def generate(gen, path, seed, size_mb):
    if not os.path.exists(path):
        subprocess.run([gen, "--seed", str(seed), "--size-mb", str(size_mb), "--quiet", path],
                       check=True)


def digest(argv):
    """The SHA-256 of a run's standard output and error, read in pieces so
    that this process stays small (a child's peak RSS counts the parent it
    was forked from)."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sha = hashlib.sha256()
    for piece in iter(lambda: process.stdout.read(1 << 20), b""):
        sha.update(piece)
    sha.update(b"\0" + process.stderr.read())
    if process.wait() != 0:
        sys.exit("dump_bench: %s failed" % " ".join(argv))
    return sha.hexdigest()


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--size-mb", type=float, default=100)
    # The batch gives every worker 16 documents at the highest N. What a
    # process pays once, and each worker once (the process's start and end,
    # the memory each worker's first document faults in, the spread of the
    # workers' last documents, the writer's last outputs), took 11 to 16 ms
    # at -j 8 whatever the batch's length; over 8 documents a worker (a
    # batch of 75 ms at -j 8) that was a sixth of the time, which the
    # module's own loop in one warm process never pays.
    parser.add_argument("--files", type=int, default=None, help="default: 16 x the highest -j")
    parser.add_argument("--file-mb", type=float, default=4)
    parser.add_argument("--jobs", default="1,2,4,8")
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--work")
    parser.add_argument("--dump", action="append", default=[], metavar="NAME=PATH")
    args = parser.parse_args()

    dumps = [tuple(d.split("=", 1)) for d in args.dump] or [("hl7dump", os.path.join(args.bin, "hl7dump"))]
    bench = os.path.join(args.bin, "hl7_bench")
    gen = os.path.join(args.bin, "hl7gen")
    core = os.path.join(args.bin, "hl7_core_scaling")
    work = args.work or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "dump-bench")
    os.makedirs(work, exist_ok=True)
    document = os.path.join(work, "one-%gmb.hl7" % args.size_mb)
    generate(gen, document, 1, args.size_mb)
    jobs = sorted({1} | {int(j) for j in args.jobs.split(",")})
    files = args.files if args.files is not None else 16 * jobs[-1]
    batch = []
    for i in range(files):
        path = os.path.join(work, "batch-%02d-%gmb.hl7" % (i, args.file_mb))
        generate(gen, path, 100 + i, args.file_mb)
        batch.append(path)
    size = os.path.getsize(document) / 1e6
    cores = os.cpu_count() or 1

    print("date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    print("machine: %d hardware threads; document %s, %.1f MB; %d reps, median" %
          (cores, os.path.basename(document), size, args.reps))

    module, cold = [], []
    cases = [(d, name) for d, _ in dumps for name, _, _ in FORMATS]
    paths = dict(dumps)
    seconds, rss = {case: [] for case in cases}, {case: 0.0 for case in cases}
    stream_mb = 0.0
    # One repetition runs the module warm, the module cold and every format,
    # in an order shuffled afresh for each repetition (the same orders from
    # run to run), so that no run always follows the same one. A rotation
    # would not do: it keeps every run behind the same neighbour, and the run
    # right after the cold one pays for the memory that run gave back (its
    # next process gets it fresh: 0.4 to 0.9 s of system time on the 100 MB
    # document instead of 0.13 to 0.16 s). That was the "slow text" of
    # earlier runs, which always came right after the cold run.
    runs = ["warm", "cold"] + cases
    options = {name: opts for name, opts, _ in FORMATS}
    for rep in range(args.reps):
        order = runs[:]
        random.Random(rep).shuffle(order)
        for run in order:
            if run == "warm":
                speed, stream_mb = module_run(bench, document)
                module.append(speed)
            elif run == "cold":
                cold.append(module_run(bench, document, cold=True)[0])
            else:
                t, peak, _ = run_measured([paths[run[0]]] + options[run[1]] + [document])
                seconds[run].append(t)
                rss[run] = max(rss[run], peak)
    module_speed = statistics.median(module)
    cold_speed = statistics.median(cold)
    rss_limit = stream_mb + RSS_SLACK_MB
    print()
    print("module pipeline (hl7_bench, 1 thread): %.1f MB/s warm, %.1f MB/s cold; token stream "
          "%.1f MB, so the RSS target is %.1f MB" % (module_speed, cold_speed, stream_mb, rss_limit))
    print()
    print("| hl7dump | format | s (median) | MB/s | / module warm | target | / module cold "
          "| peak RSS MB | RSS target |")
    print("|---|---|---:|---:|---:|---|---:|---:|---|")
    for name, _, target in FORMATS:
        for d, _ in dumps:
            t = statistics.median(seconds[(d, name)])
            speed = size / t
            ratio = speed / module_speed
            peak = rss[(d, name)]
            print("| %s | %s | %.3f | %.1f | %.2f | >= %.2f %s | %.2f | %.0f | %s |" %
                  (d, name, t, speed, ratio, target, verdict(ratio >= target), speed / cold_speed,
                   peak, verdict(peak <= rss_limit)))

    batch_mb = sum(os.path.getsize(p) for p in batch) / 1e6
    print()
    print("batch: %d files, %.1f MB, --format json" % (len(batch), batch_mb))
    print()
    print("| hl7dump | -j | s (median) | MB/s | x -j 1 | module x N threads | 0.9 x module "
          "| -p x -j 1 | first round x N | machine x N: in-cache, fresh memory | peak RSS MB "
          "| output as -j 1 |")
    print("|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---|")
    keys = [(d, n) for d, _ in dumps for n in jobs]
    times = {k: [] for k in keys}
    alone = {k: [] for k in keys}
    rounds = {k: [] for k in keys}
    peaks = {k: 0.0 for k in keys}
    scalings = []
    for rep in range(args.reps):
        order = keys[:]
        random.Random(rep).shuffle(order)
        for d, n in order:
            dump = paths[d]
            t, p, _ = run_measured([dump, "-f", "json", "-j", str(n)] + batch)
            times[(d, n)].append(t)
            peaks[(d, n)] = max(peaks[(d, n)], p)
            # The module's share of the same work: -p parses every file and
            # formats nothing, in hl7dump's own processes and threads.
            alone[(d, n)].append(run_measured([dump, "-p", "-j", str(n)] + batch)[0])
            # One round alone: N files at -j N, each worker's first document,
            # which runs in memory no earlier document of the process faulted in.
            rounds[(d, n)].append(run_measured([dump, "-f", "json", "-j", str(n)] + batch[:n])[0])
        # The module's own scaling in every repetition, beside hl7dump's runs:
        # taken once after them all, one burst of the other jobs' load could
        # decide it alone.
        scalings.append(module_scaling(bench, batch[0], jobs, 3))
    ceiling = {n: statistics.median(s[n] for s in scalings) for n in jobs}
    machine = machine_scaling(core, jobs, args.reps)
    for d, dump in dumps:
        reference = digest([dump, "-f", "json", "-j", "1"] + batch)
        one = (d, jobs[0])
        base = batch_mb / statistics.median(times[one])
        for n in jobs:
            t = statistics.median(times[(d, n)])
            speed = batch_mb / t
            scale = speed / base
            same = n == 1 or digest([dump, "-f", "json", "-j", str(n)] + batch) == reference
            module_scale = ceiling[n] / ceiling[jobs[0]]
            alone_scale = statistics.median(alone[one]) / statistics.median(alone[(d, n)])
            round_scale = n * statistics.median(rounds[one]) / statistics.median(rounds[(d, n)])
            cores_column = "%.2f, %.2f" % machine[n] if machine else "n/a"
            print("| %s | %d | %.3f | %.1f | %.2f | %.2f | %s | %.2f | %.2f | %s | %.0f | %s |" %
                  (d, n, t, speed, scale, module_scale,
                   "" if n == 1 else verdict(scale >= 0.9 * module_scale),
                   alone_scale, round_scale, cores_column, peaks[(d, n)], "yes" if same else "NO"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
