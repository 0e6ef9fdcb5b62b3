"""hl7reader-convert against a running cluster (a dask scheduler and two
dask worker processes of one thread each, on loopback) while a worker
process is stopped with SIGSTOP (a frozen machine), before the run or while
it runs one of the run's tasks: its tasks go to the other worker, and with
none left the run ends with status 3 naming the worker, within the bound
its --timeout sets. And while the worker
process running one of its hl7dump processes is killed with SIGKILL: alone
(its nanny starts another, Dask runs the task again, the run exits 0), and
with its nanny under a scheduler that gives a task up at its first lost
worker (the run exits 3 with that task's files pending, and the same
command again writes only their partitions). Then the partitions hold
every file once, as one hl7dump process prints it, the manifest is whole,
and no temporary file and no hl7dump are left."""

from __future__ import annotations

import contextlib
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest
from conftest import SOURCE, lab_message, write

FILES_PER_TASK = 12


def environment() -> dict[str, str]:
    """The environment of the cluster and the command: the package from the
    source tree, no hl7dump but the one given."""
    env = dict(os.environ)
    env.pop("HL7DUMP", None)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(SOURCE, "python"),
                                         env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def children(pid: int) -> list[int]:
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, IndexError, ValueError):
                with open(f"/proc/{entry}/stat", "rb") as f:
                    # pid (comm) state ppid ...: comm may hold spaces.
                    if int(f.read().rsplit(b")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
    return found


# Every process of a test's cluster has its folder in this variable, so
# that its hl7dump processes are known by their environment.
MARK = "HL7READER_TEST_CLUSTER"


def hl7dump_processes(marker: str) -> dict[int, int]:
    """{pid: parent pid} of the hl7dump processes whose command line or
    environment holds marker."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError, IndexError, ValueError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                words += f.read().split(b"\0")
            if words[0].endswith(b"hl7dump") and any(marker.encode() in w for w in words):
                with open(f"/proc/{entry}/stat", "rb") as f:
                    found[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
    return found


def wait_for(condition, seconds: float, what: str, step: float = 0.05):
    """condition()'s first true value, polled for at most seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {seconds} s")
        time.sleep(step)


def gated(hl7dump: str, folder) -> tuple[str, str, str]:
    """An hl7dump that first leaves a file in folder/started named after its
    pid and holding its parent's (the worker process that runs its task),
    then waits for folder/go before it becomes the real one (at once when
    it only lists the inputs): a worker can be
    killed while it is known to be inside a task, however fast the tasks
    are. Returns the program, the started folder and the go file."""
    started, go, program = folder / "started", folder / "go", folder / "gated-hl7dump"
    started.mkdir()
    s, g = shlex.quote(str(started)), shlex.quote(str(go))
    program.write_text("#!/bin/sh\n"
                       # Listing the inputs is no task.
                       f'case " $* " in *" --list-files0 "*) exec {shlex.quote(hl7dump)} "$@";; esac\n'
                       f"echo $PPID > {s}/.$$ && mv {s}/.$$ {s}/$$\n"
                       f"n=0; while [ ! -e {g} ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\n"
                       f'exec {shlex.quote(hl7dump)} "$@"\n')
    program.chmod(0o755)
    return str(program), str(started), str(go)


class Cluster:
    """A dask scheduler and two dask workers (each a nanny and its worker
    process) with one thread each, on loopback."""

    def __init__(self, log_dir: str, scheduler_environment: dict[str, str]) -> None:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.address = f"tcp://127.0.0.1:{port}"
        self.folder = log_dir
        self.log = open(os.path.join(log_dir, "cluster.log"), "ab")
        self.processes: list[subprocess.Popen] = []
        self.start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                    "127.0.0.1", "--port", str(port), "--no-dashboard"],
                   scheduler_environment)
        self.nannies = [self.start([sys.executable, "-m", "distributed.cli.dask_worker",
                                    self.address, "--nthreads", "1", "--no-dashboard",
                                    "--host", "127.0.0.1"]) for _ in range(2)]

    def start(self, command: list[str], extra: dict[str, str] | None = None
              ) -> subprocess.Popen:
        self.processes.append(subprocess.Popen(command, stdout=self.log, stderr=self.log,
                                               env=dict(environment(), **(extra or {}),
                                                        **{MARK: self.folder}),
                                               start_new_session=True))
        return self.processes[-1]

    def wait_for_workers(self, count: int) -> None:
        import distributed
        deadline = time.monotonic() + 120
        while True:
            try:
                with distributed.Client(self.address, timeout="10s") as client:
                    client.wait_for_workers(count, timeout=120)
                    return
            except (OSError, TimeoutError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def close(self) -> None:
        # Each process leads its own session: its worker process goes with it.
        for process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=30)
        self.log.close()


@pytest.fixture()
def cluster(request, tmp_path):
    """A running cluster; request.param: environment of its scheduler."""
    try:
        import distributed  # noqa: F401
        import pandas  # noqa: F401
    except ImportError as error:
        pytest.skip(f"Dask is not importable by {sys.executable} ({error}); install "
                    "python3-distributed and python3-pandas (Debian)")
    running = Cluster(str(tmp_path), getattr(request, "param", {}))
    try:
        running.wait_for_workers(2)
        yield running
    finally:
        running.close()


@pytest.fixture()
def archive(tmp_path) -> str:
    """The bundled samples copied 20 times over and 300 generated messages,
    380 files: 32 tasks, which keep two workers busy for a second or two."""
    folder = tmp_path / "archive"
    samples = sorted(n for n in os.listdir(os.path.join(SOURCE, "samples")) if n.endswith(".hl7"))
    assert samples
    for copy in range(20):
        sub = folder / f"copy{copy:02d}"
        sub.mkdir(parents=True)
        for name in samples:
            shutil.copyfile(os.path.join(SOURCE, "samples", name), sub / name)
    (folder / "generated").mkdir()
    for number in range(300):
        write(str(folder / "generated"), f"lab-{number:04d}.hl7", lab_message(number))
    return str(folder)


def command(cluster: Cluster, hl7dump: str, archive: str, output: str) -> list[str]:
    return [sys.executable, "-m", "hl7reader", "--scheduler", cluster.address, "--hl7dump",
            hl7dump, "--files-per-task", str(FILES_PER_TASK), "--no-progress", archive, output]


def manifest(output: str) -> dict[str, dict]:
    """{file: record}: every line of the manifest parses, none names a file twice."""
    with open(os.path.join(output, "manifest.jsonl"), "rb") as f:
        records = [r for r in map(json.loads, f) if "file" in r]
    by_file = {r["file"]: r for r in records}
    assert len(by_file) == len(records)
    return by_file


def stamp(output: str, name: str) -> tuple[int, int]:
    status = os.stat(os.path.join(output, name))
    return status.st_ino, status.st_mtime_ns


def objects_by_file(lines: list[bytes]) -> dict[str, dict]:
    """{file: hl7dump's object}, each file once."""
    objects: dict[str, dict] = {}
    for line in lines:
        obj = json.loads(line)
        assert obj["file"] not in objects, f"{obj['file']} twice"
        objects[obj["file"]] = obj
    return objects


@pytest.mark.parametrize("cluster, kill_nanny, status", [
    # Dask runs the killed worker's task again: the run finishes.
    pytest.param({}, False, 0, id="worker-rerun-by-dask"),
    # A scheduler that gives up on a task at its first lost worker: the
    # files of the killed tasks are left pending, and the same command
    # finishes them on the one worker left.
    pytest.param({"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}, True, 3,
                 id="worker-and-nanny-task-given-up"),
], indirect=["cluster"])
def test_a_worker_killed_while_its_tasks_run(cluster, kill_nanny, status, hl7dump, archive,
                                             tmp_path):
    reference = subprocess.run([hl7dump, "--format=json", archive], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=300)
    assert reference.returncode == 0, reference.stderr
    expected = objects_by_file(reference.stdout.splitlines())
    assert len(expected) == sum(len(files) for _, _, files in os.walk(archive))

    output = str(tmp_path / "out")
    program, started, go = gated(hl7dump, tmp_path)
    process = subprocess.Popen(command(cluster, program, archive, output),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
    nannies = {n.pid for n in cluster.nannies}

    # A task of this conversion held at its start by the worker process of
    # one of the two nannies: that worker is killed while the task runs.
    def running_task() -> tuple[int, int] | None:
        if process.poll() is not None:
            pytest.fail(f"the conversion ended (status {process.returncode}) before any of "
                        f"its tasks started: {process.stderr.read()!r}")
        for entry in os.listdir(started):
            if not entry.startswith("."):
                with open(os.path.join(started, entry)) as f:
                    parent = int(f.read())
                nanny = next((n for n in nannies if parent in children(n)), None)
                if nanny is not None:
                    return parent, nanny
        return None

    worker, nanny = wait_for(running_task, 120, "no task of the conversion started")
    if kill_nanny:
        os.kill(nanny, signal.SIGKILL)
    os.kill(worker, signal.SIGKILL)
    open(go, "w").close()  # the other tasks go on
    _, stderr = process.communicate(timeout=300)
    assert process.returncode == status, stderr
    records = manifest(output)
    assert sorted(records) == sorted(expected)
    left = sorted(p for p, r in records.items() if r["status"] != "ok")
    if status == 0:
        assert left == []
    else:
        # The files of the killed tasks, no more than a few tasks' worth.
        assert 0 < len(left) <= 4 * FILES_PER_TASK
        assert {records[p]["status"] for p in left} == {"pending"}
        assert all("KilledWorker" in records[p]["message"] for p in left), records[left[0]]
        assert f"0 failed, {len(left)} not done".encode() in stderr, stderr
        assert b"not finished: the same command again converts what is not done" in stderr
        # The partitions done before the rerun, as they are.
        redo = {records[p]["partition"] for p in left}
        kept = {r["partition"]: stamp(output, r["partition"]) for r in records.values()
                if r["partition"] not in redo}
        runs = 1
        while process.returncode != 0:
            assert runs < 5, stderr
            again = subprocess.run(command(cluster, program, archive, output),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment(), timeout=300)
            process.returncode, stderr, runs = again.returncode, again.stderr, runs + 1
            assert process.returncode in (0, 3), stderr
        # Only the partitions of the files left were written again.
        assert {name: stamp(output, name) for name in kept} == kept
        assert f"partitions: {len(redo)} written, {len(kept)} already done".encode() in stderr

    records = manifest(output)
    assert sorted(records) == sorted(expected)
    assert {r["status"] for r in records.values()} == {"ok"}
    names = sorted(os.listdir(output))
    parts = [n for n in names if n.startswith("part-")]
    lines = []
    for name in parts:
        with open(os.path.join(output, name), "rb") as part:
            lines.extend(part.read().splitlines())
    assert objects_by_file(lines) == expected
    assert {r["partition"] for r in records.values()} == set(parts)
    # Nothing else: no temporary file of the killed task or of a run.
    assert [n for n in names if not n.startswith("part-")] == [
        ".lock", "conversion.json", "manifest.jsonl"]
    # The killed worker's hl7dump died with it.
    assert hl7dump_processes(f"{MARK}={cluster.folder}") == {}


TIMEOUT = 2  # --timeout: a silent worker is taken to be hung after 2 x 2 + 5 s


def worker_pids(cluster: Cluster) -> dict[str, int]:
    import distributed
    with distributed.Client(cluster.address, timeout="10s") as client:
        return client.run(os.getpid)


@pytest.mark.parametrize("when, stopped, status", [
    ("before", 2, 3),
    ("before", 1, 0),
    ("during", 1, 0),
    ("during", 2, 3),
])
def test_a_stopped_worker_is_named_and_its_tasks_move(cluster, hl7dump, tmp_path, when, stopped,
                                                      status):
    from hl7reader.conversion import worker_bound
    archive = str(tmp_path / "in")
    os.makedirs(archive)
    for number in range(8 * FILES_PER_TASK):
        write(archive, f"lab-{number:03d}.hl7", lab_message(number))
    output = str(tmp_path / "out")
    program, started, go = gated(hl7dump, tmp_path)
    workers = worker_pids(cluster)
    frozen: list[int] = []
    try:
        if when == "before":
            frozen = sorted(workers.values())[:stopped]
            for pid in frozen:
                os.kill(pid, signal.SIGSTOP)
            open(go, "w").close()
        begun = time.monotonic()
        process = subprocess.Popen(command(cluster, program, archive, output)
                                   + ["--timeout", str(TIMEOUT)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment())
        if when == "during":
            def inside() -> list[int]:
                parents = set()
                for entry in os.listdir(started):
                    if not entry.startswith("."):
                        with open(os.path.join(started, entry)) as f:
                            parents.add(int(f.read()))
                return sorted(parents & set(workers.values()))
            frozen = wait_for(lambda: len(inside()) >= stopped and inside(), 120,
                              "no task started on the workers")[:stopped]
            for pid in frozen:
                os.kill(pid, signal.SIGSTOP)
            open(go, "w").close()
        _, stderr = process.communicate(timeout=120)
        elapsed = time.monotonic() - begun
    finally:
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
    assert process.returncode == status, stderr
    # Within the bound, beyond a conversion's own few seconds.
    assert elapsed < worker_bound(TIMEOUT) + 30, (elapsed, stderr)
    names = [a for a, pid in workers.items() if pid in frozen]
    if status == 3:
        assert b"did not answer for 9 s" in stderr, stderr
        for name in names:
            assert name.encode() in stderr
        assert b"the same command again" in stderr
    else:
        records = manifest(output)
        assert len(records) == 8 * FILES_PER_TASK
        assert {r["status"] for r in records.values()} == {"ok"}
