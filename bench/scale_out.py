#!/usr/bin/env python3
"""Throughput of hl7reader-convert against a running Dask cluster.

    /usr/bin/python3 bench/scale_out.py small [--files 20000] [--workers 2] [--reps 3]
    /usr/bin/python3 bench/scale_out.py large [--files 100] [--size-mb 1] [--workers 1,4]
    /usr/bin/python3 bench/scale_out.py rerun [--files 100000]

small: N one-message documents (hl7gen --size-mb 0.0001, seeds 1..N, in
folders of 100). For each number of workers W it starts a real cluster on
loopback (one `dask scheduler` process and W `dask worker --nthreads 1`
processes) and times, R times each, interleaved (the median counts):
  - hl7dump -j W --format=json over the folder into one file (the scale);
  - the command converting one file (the fixed cost: Python, the client, the
    worker check, one task);
  - the command converting every file into a fresh output directory.
The figure is (every file - one file) / hl7dump -j W.

large: N documents of about M MiB each (hl7gen --size-mb M), timed the same
way on clusters of each W; the figure is the speed-up over the first W.

rerun: the cost of the change check on a rerun over N unchanged files
(default 100,000), without a cluster: a manifest that has every file done
is made once, then timed, R times, interleaved: hl7dump --list-files0 over
the folder (the listing), and the listing plus the check (the manifest
read, every file's stat data taken and compared, each partition's stat
data compared, the manifest written when it differs); the figure is
check - listing.

--compare DIR times, in the same run and interleaved with the rest, the
command with the hl7reader package in DIR (a folder holding hl7reader/, e.g.
a `git worktree` of another commit's python/) on a second cluster of the same
size whose workers import it too: each code version gets its own rows.

The files are made once into build/scale-out/corpus-*/ with hl7gen from a
build with -DHL7READER_BUILD_BENCH=ON (default --bin: build/scale-out/bin).
1 MB = 1,000,000 bytes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PYTHON_DIR = os.path.join(SOURCE, "python")


def generate(hl7gen: str, folder: str, count: int, size_mb: float) -> None:
    """count documents of at least size_mb MiB, made once and kept."""
    stamp = os.path.join(folder, f".made-{count}-{size_mb}")
    if os.path.exists(stamp):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for seed in range(1, count + 1):
        sub = os.path.join(folder, f"{(seed - 1) // 100:04d}")
        os.makedirs(sub, exist_ok=True)
        subprocess.run([hl7gen, "--seed", str(seed), "--size-mb", f"{size_mb:.6f}", "--quiet",
                        os.path.join(sub, f"doc-{seed:06d}.hl7")], check=True)
    open(stamp, "w").close()


def input_bytes(folder: str) -> int:
    total = 0
    for root, _, names in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, n)) for n in names
                     if not n.startswith("."))
    return total


def environment(python_dir: str = PYTHON_DIR) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (python_dir, env.get("PYTHONPATH")) if p)
    return env


class Cluster:
    """A dask scheduler and `workers` single-threaded dask worker processes on loopback."""

    def __init__(self, workers: int, log_dir: str, python_dir: str = PYTHON_DIR) -> None:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.address = f"tcp://127.0.0.1:{port}"
        self.processes: list[subprocess.Popen] = []
        env = environment(python_dir)
        log = open(os.path.join(log_dir, f"cluster-{workers}.log"), "ab")
        self.processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", str(port), "--no-dashboard"], stdout=log, stderr=log, env=env,
            start_new_session=True))
        for _ in range(workers):
            self.processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", self.address,
                 "--nthreads", "1", "--nworkers", "1", "--no-dashboard", "--host", "127.0.0.1"],
                stdout=log, stderr=log, env=env, start_new_session=True))
        import distributed
        deadline = time.monotonic() + 60
        while True:
            try:
                with distributed.Client(self.address, timeout="5s") as client:
                    client.wait_for_workers(workers, timeout=60)
                break
            except (OSError, TimeoutError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def close(self) -> None:
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()


def time_clusters(label: str, hl7dump: str, corpus: str, one: str, workers: int, reps: int,
                  work: str, extra: list[str], python_dirs: list[str]
                  ) -> list[dict[str, float]]:
    """The timings for each package folder in python_dirs, each on its own
    cluster of `workers` workers, all interleaved."""
    clusters: list[Cluster] = []
    try:
        for python_dir in python_dirs:
            clusters.append(Cluster(workers, work, python_dir))

        # Each returns the seconds of its command alone: removing the output
        # (gigabytes, for the large files) is not timed.
        def convert(index: int, source: str) -> float:
            command = [sys.executable, "-m", "hl7reader", "--scheduler", clusters[index].address,
                       "--hl7dump", hl7dump, "--no-progress", *extra]
            output = os.path.join(work, f"out-{workers}")
            shutil.rmtree(output, ignore_errors=True)
            start = time.perf_counter()
            done = subprocess.run(command + [source, output], env=environment(python_dirs[index]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            seconds = time.perf_counter() - start
            if done.returncode != 0:
                raise RuntimeError(f"{label}: {done.stderr.decode(errors='replace')}")
            shutil.rmtree(output)
            return seconds

        def dump() -> float:
            path = os.path.join(work, "all.jsonl")
            with open(path, "wb") as out:
                start = time.perf_counter()
                subprocess.run([hl7dump, "--format=json", f"--jobs={workers}", "--", corpus],
                               stdout=out, check=True)
                out.flush()
                os.fsync(out.fileno())
                seconds = time.perf_counter() - start
            os.remove(path)
            return seconds

        actions = [("dump", dump)]
        for index in range(len(python_dirs)):
            convert(index, corpus)  # warm-up: the workers import the package, caches fill
            actions += [(f"one{index}", lambda i=index: convert(i, one)),
                        (f"all{index}", lambda i=index: convert(i, corpus))]
        # Interleaved, so that a change in the machine's load between the
        # repetitions falls on all alike.
        times: dict[str, list[float]] = {name: [] for name, _ in actions}
        for _ in range(reps):
            for name, action in actions:
                times[name].append(action())
        median = {name: statistics.median(values) for name, values in times.items()}
        return [{"dump": median["dump"], "one": median[f"one{i}"], "all": median[f"all{i}"]}
                for i in range(len(python_dirs))]
    finally:
        for cluster in clusters:
            cluster.close()


def time_rerun(hl7dump: str, corpus: str, reps: int, work: str) -> None:
    sys.path.insert(0, PYTHON_DIR)
    from hl7reader import manifest
    from hl7reader.hl7dump import OK, list_inputs
    from hl7reader.plan import Survey, make_plan

    output = os.path.join(work, "out")
    os.makedirs(output)
    plan_args = dict(compression=None, files_per_task=5000, bytes_per_task=None, threads=2,
                     retry_failed=False, verify=False)
    first = make_plan(Survey(list_inputs(hl7dump, [corpus]), output), output, [], {},
                      **plan_args)
    identities = {}
    for name, paths, keys in first.todo:
        with open(os.path.join(output, name), "wb") as part:
            part.write(b"{}\n" * len(paths))
        from hl7reader.tasks import file_identity
        identities[name] = {"files": len(paths), **file_identity(os.path.join(output, name))}
        for key in keys:
            first.records[key] = {**first.records[key], "status": OK, "message": None}
    manifest.write(output, first.records, identities)

    def listing() -> float:
        started = time.perf_counter()
        list_inputs(hl7dump, [corpus])
        return time.perf_counter() - started

    def check() -> float:
        started = time.perf_counter()
        previous, known = manifest.load(output)
        plan = make_plan(Survey(list_inputs(hl7dump, [corpus]), output), output, previous,
                         known, **plan_args)
        assert not plan.todo and not plan.changed, (len(plan.todo), len(plan.changed))
        if not plan.as_before:  # as convert: nothing changed, nothing written
            manifest.write(output, plan.records, plan.kept)
        return time.perf_counter() - started

    times: dict[str, list[float]] = {"listing": [], "check": []}
    for _ in range(reps):
        times["listing"].append(listing())
        times["check"].append(check())
    lst, chk = (statistics.median(times[k]) for k in ("listing", "check"))
    print(f"| files | listing | listing + check | check |\n|---:|---:|---:|---:|\n"
          f"| {len(first.records)} | {lst:.3f} s | {chk:.3f} s | {chk - lst:.3f} s |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=("small", "large", "rerun"))
    parser.add_argument("--files", type=int)
    parser.add_argument("--size-mb", type=float)
    parser.add_argument("--workers")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--bin", default=os.path.join(SOURCE, "build", "scale-out", "bin"))
    parser.add_argument("--work", default=None,
                        help="folder for the outputs (default: the system's temporary folder); "
                             "on a tmpfs (/dev/shm) the disk does not bound the figures")
    parser.add_argument("--compare", metavar="DIR",
                        help="also time the hl7reader package in DIR, interleaved")
    parser.add_argument("--extra", default="",
                        help="further hl7reader-convert options, e.g. '--bytes-per-task 8M'")
    options = parser.parse_args()
    if options.work is not None and not os.path.isdir(options.work):
        parser.error(f"--work {options.work}: no such folder")
    for program in ("hl7dump", "hl7gen"):
        if not os.access(os.path.join(options.bin, program), os.X_OK):
            parser.error(f"{os.path.join(options.bin, program)}: no such program (build with "
                         "-DHL7READER_BUILD_BENCH=ON, or name its bin folder with --bin)")
    small = options.kind != "large"
    files = options.files or (100000 if options.kind == "rerun" else 20000 if small else 100)
    size_mb = options.size_mb or (0.0001 if small else 1.0)
    workers = [int(w) for w in (options.workers or ("2" if small else "1,4")).split(",")]

    hl7dump = os.path.join(options.bin, "hl7dump")
    corpus = os.path.join(SOURCE, "build", "scale-out", f"corpus-{files}-{size_mb:g}")
    generate(os.path.join(options.bin, "hl7gen"), corpus, files, size_mb)
    size = input_bytes(corpus)
    first = os.path.join(corpus, "0000", "doc-000001.hl7")
    try:
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        load = "?"
    print(f"{files} documents, {size / 1e6:.1f} MB, median of {options.reps}, "
          f"{os.cpu_count()} cores, load average at the start {load}")
    if options.kind == "rerun":
        work = tempfile.mkdtemp(prefix="hl7-scale-out-bench-", dir=options.work)
        try:
            time_rerun(hl7dump, corpus, options.reps, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return 0
    python_dirs = [PYTHON_DIR] + ([os.path.abspath(options.compare)] if options.compare else [])
    print("| workers | package | hl7dump -j W | convert 1 file | convert all | all - 1 | "
          "(all - 1) / hl7dump | MB/s |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    work = tempfile.mkdtemp(prefix="hl7-scale-out-bench-", dir=options.work)
    results: dict[int, list[dict[str, float]]] = {}
    try:
        for count in workers:
            timings = time_clusters(options.kind, hl7dump, corpus, first, count, options.reps,
                                    work, options.extra.split(), python_dirs)
            results[count] = timings
            for python_dir, t in zip(python_dirs, timings):
                net = t["all"] - t["one"]
                name = "this" if python_dir == PYTHON_DIR else python_dir
                print(f"| {count} | {name} | {t['dump']:.3f} | {t['one']:.3f} | {t['all']:.3f} | "
                      f"{net:.3f} | {net / t['dump']:.2f}× | {size / 1e6 / t['all']:.1f} |",
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if len(workers) > 1:
        for index, python_dir in enumerate(python_dirs):
            base = results[workers[0]][index]
            for count in workers[1:]:
                t = results[count][index]
                print(f"{'this' if index == 0 else python_dir}: speed-up of {count} workers "
                      f"over {workers[0]}: {base['all'] / t['all']:.2f}× whole command, "
                      f"{(base['all'] - base['one']) / (t['all'] - t['one']):.2f}× beyond one "
                      f"file; hl7dump -j {count} over -j {workers[0]}: "
                      f"{base['dump'] / t['dump']:.2f}×")
    try:
        print(f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
