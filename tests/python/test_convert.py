"""convert, read_hl7 and properties_frame on a local Dask cluster of 3
workers, over the bundled samples and generated files (and the corpus when
HL7_CORPUS_DIR names it). The partitions hold exactly what one hl7dump
process prints for the same files; the manifest accounts for every file;
reruns write only what is new or not done."""

from __future__ import annotations

import contextlib
import functools
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest
from conftest import NO_SPACE, OBX, SOURCE, crashing_hl7dump, lab_message, run_hl7dump, write

from hl7reader import ConversionError, convert, properties_frame, read_hl7, read_manifest
from hl7reader.hl7dump import FAILED, NO_HL7, OK

CORPUS = os.environ.get("HL7_CORPUS_DIR", "")


def partition_names(output_dir: str) -> list[str]:
    return sorted(n for n in os.listdir(output_dir) if n.startswith("part-"))


def partition_lines(output_dir: str) -> list[bytes]:
    lines: list[bytes] = []
    for name in partition_names(output_dir):
        opener = gzip.open if name.endswith(".gz") else open
        with opener(os.path.join(output_dir, name), "rb") as part:
            lines.extend(part.read().splitlines(keepends=True))
    return lines


def stamps(output_dir: str) -> dict[str, tuple[int, int]]:
    return {n: (os.stat(os.path.join(output_dir, n)).st_ino,
                os.stat(os.path.join(output_dir, n)).st_mtime_ns)
            for n in partition_names(output_dir)}


def reference(hl7dump: str, folder: str, *args: str) -> tuple[list[bytes], dict[str, tuple]]:
    """What one hl7dump process prints for folder: its JSON lines, and each
    file's (status, message) from its report."""
    with tempfile.NamedTemporaryFile() as report:
        done = run_hl7dump(hl7dump, f"--report={report.name}", *args, folder)
        assert done.returncode in (0, 1), done.stderr
        outcomes = {}
        for line in open(report.name, "rb"):
            record = json.loads(line)
            outcomes[record["file"]] = (record["status"], record.get("message"))
    return done.stdout.splitlines(keepends=True), outcomes


@pytest.fixture()
def archive(tmp_path):
    """The samples, 60 generated messages in two folders, an empty file and
    random bytes (and the corpus, linked in, when there is one)."""
    folder = tmp_path / "archive"
    shutil.copytree(os.path.join(SOURCE, "samples"), folder / "samples")
    for number in range(60):
        sub = folder / f"gen{number // 30}"
        sub.mkdir(exist_ok=True)
        write(str(sub), f"lab-{number:03d}.hl7", lab_message(number))
    write(str(folder), "empty.hl7", b"")
    write(str(folder), "random.bin", bytes((i * 7919 + 13) % 251 for i in range(3000)))
    if CORPUS and os.path.isdir(CORPUS):
        # Symbolic links to directories are not followed: the corpus comes
        # in as a tree of links to its files.
        shutil.copytree(CORPUS, folder / "corpus", symlinks=True,
                        copy_function=os.symlink, ignore=shutil.ignore_patterns(".*"))
    return str(folder)


def assert_as_fresh(hl7dump: str, archive: str, output: str) -> None:
    """The invariant: the partitions hold what one hl7dump run over the
    archive as it is now prints, and the manifest has each file once, with
    hl7dump's own status and message, in the partition that holds it."""
    lines, outcomes = reference(hl7dump, archive)
    assert sorted(partition_lines(output)) == sorted(lines)
    records = read_manifest(output)
    assert {f: (r["status"], r["message"]) for f, r in records.items()} == outcomes
    for record in records.values():
        if record["status"] != FAILED:
            with open(os.path.join(output, record["partition"]), "rb") as part:
                assert record["file"] in [json.loads(line)["file"] for line in part]


def test_reruns_follow_the_archive(dask_client, hl7dump, archive, tmp_path):
    output = str(tmp_path / "json")
    run = functools.partial(convert, [archive], output, client=dask_client, hl7dump=hl7dump,
                            files_per_task=7)
    report = run()
    assert_as_fresh(hl7dump, archive, output)
    assert outcome_of(hl7dump, archive, "empty.hl7") == (FAILED, "empty input")
    assert outcome_of(hl7dump, archive, "random.bin") == (NO_HL7, "no HL7 segment")
    assert (report.pending, report.exit_status) == (0, 1)
    assert sorted(report.written) == partition_names(output)
    # The manifest and the settings are made as the partitions are.
    modes = {os.stat(os.path.join(output, n)).st_mode & 0o777
             for n in ["manifest.jsonl", "conversion.json", *partition_names(output)]}
    assert len(modes) == 1, modes

    # Changed in place, removed, renamed, added: only the partitions that
    # held the first three are written again, and one new partition.
    gen0, gen1 = os.path.join(archive, "gen0"), os.path.join(archive, "gen1")
    changed, removed = os.path.join(gen0, "lab-001.hl7"), os.path.join(gen0, "lab-010.hl7")
    renamed = os.path.join(gen1, "lab-040.hl7")
    manifest = read_manifest(output)
    affected = {manifest[p]["partition"] for p in (changed, removed, renamed)}
    assert len(affected) == 3
    before = stamps(output)
    write(gen0, "lab-001.hl7", lab_message(501))
    os.remove(removed)
    os.rename(renamed, os.path.join(gen1, "lab-zzz.hl7"))
    write(gen1, "lab-new.hl7", lab_message(777))
    again = run()
    assert_as_fresh(hl7dump, archive, output)
    assert (again.changed, sorted(again.removed)) == ([changed], sorted([removed, renamed]))
    new = set(again.written) - affected
    assert set(again.written) >= affected and len(new) == 1 and not new & set(before)
    after = stamps(output)
    assert {n: after[n] for n in before if n not in affected} == {
        n: s for n, s in before.items() if n not in affected}

    # The same archive named through a symbolic link is the same files.
    alias = str(tmp_path / "alias")
    os.symlink(archive, alias)
    same = convert([alias], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert (same.written, same.removed, same.changed) == ([], [], [])
    assert stamps(output) == after

    # A file written within the timestamps' granularity of the run is
    # racy: its digest is kept, and tells a later write that left its stat
    # data as they were (a coarse clock; simulated by putting the new stat
    # data into the manifest) from no change at all.
    racy = write(gen1, "lab-racy.hl7", lab_message(1001))
    run()
    record = read_manifest(output)[racy]
    assert record["digest"] is not None
    steady = stamps(output)
    assert run().written == [] and stamps(output) == steady
    time.sleep(2.1)  # out of the window: the digest still tells, and is then dropped
    assert run().written == [] and stamps(output) == steady
    assert read_manifest(output)[racy]["digest"] is None
    write(gen1, "lab-racy.hl7", lab_message(1001))  # the same bytes, newer times
    racy_record = read_manifest(output)[racy]
    assert run().written == [racy_record["partition"]]
    record = read_manifest(output)[racy]
    assert record["digest"] is not None
    write(gen1, "lab-racy.hl7", lab_message(1002))
    with open(os.path.join(output, "manifest.jsonl"), "rb") as f:
        lines = f.read().splitlines(keepends=True)
    st = os.stat(racy)
    with open(os.path.join(output, "manifest.jsonl"), "wb") as f:
        for line in lines:
            if json.loads(line).get("file") == racy:
                line = (json.dumps({**json.loads(line), "stat": [
                    st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino]}) + "\n").encode()
            f.write(line)
    assert run().written == [record["partition"]]
    assert_as_fresh(hl7dump, archive, output)

    # Other settings into the same directory would mix two conversions.
    with pytest.raises(ConversionError, match="other settings"):
        convert([archive], output, client=dask_client, hl7dump=hl7dump, compression="gzip")


def outcome_of(hl7dump: str, archive: str, name: str) -> tuple:
    return reference(hl7dump, archive)[1][os.path.join(archive, name)]


def cut_manifest(output: str) -> str:
    path = os.path.join(output, "manifest.jsonl")
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size - 10)
    with open(path, "rb") as f:
        lines = f.read().count(b"\n")
    return f"line {lines + 1}:"


def garbage_manifest(output: str) -> str:
    path = os.path.join(output, "manifest.jsonl")
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    lines.insert(2, b'{"file": "/x.hl7", "status": "ok"}\n')
    with open(path, "wb") as f:
        f.write(b"".join(lines))
    return "line 3:"


def first_partition(output: str) -> str:
    return os.path.join(output, partition_names(output)[0])


def cut_partition(output: str) -> None:
    with open(first_partition(output), "r+b") as f:
        f.truncate(100)


def rewrite_partition_in_place(output: str) -> None:
    """Bytes changed, size, time and inode as they were."""
    path = first_partition(output)
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(b"[")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("damage, verify, refused", [
    (cut_manifest, False, True),
    (garbage_manifest, False, True),
    (cut_partition, False, False),
    (lambda output: os.remove(first_partition(output)), False, False),
    (rewrite_partition_in_place, True, False),
])
def test_a_damaged_output_is_never_trusted(dask_client, hl7dump, tmp_path, damage, verify,
                                           refused):
    archive = str(tmp_path / "in")
    os.makedirs(archive)
    for number in range(30):
        write(archive, f"lab-{number:03d}.hl7", lab_message(number))
    output = str(tmp_path / "out")
    run = functools.partial(convert, [archive], output, client=dask_client, hl7dump=hl7dump,
                            files_per_task=10, verify=verify)
    run()
    damaged = first_partition(output)
    said = damage(output)
    if refused:
        with pytest.raises(ConversionError) as error:
            run()
        assert f"manifest.jsonl, {said} not a manifest line" in str(error.value)
        assert "move the manifest away" in str(error.value)
        os.remove(os.path.join(output, "manifest.jsonl"))
    report = run()
    assert report.exit_status == 0
    if not refused:
        assert report.written == [os.path.basename(damaged)] == report.damaged
    assert_as_fresh(hl7dump, archive, output)


def test_an_output_folder_inside_the_archive_is_no_input(dask_client, hl7dump, tmp_path):
    """Named through a symbolic link from outside, the output folder is
    still known by its device and inode."""
    archive = str(tmp_path / "in")
    os.makedirs(os.path.join(archive, "json"))
    for number in range(5):
        write(archive, f"lab-{number:03d}.hl7", lab_message(number))
    link = str(tmp_path / "out")
    os.symlink(os.path.join(archive, "json"), link)
    for _ in range(2):
        report = convert([archive], link, client=dask_client, hl7dump=hl7dump)
        assert (report.files, report.exit_status) == (5, 0)
    assert sorted(read_manifest(link)) == [os.path.join(archive, f"lab-{n:03d}.hl7")
                                           for n in range(5)]


def test_odd_names_and_a_fifo_fail_alone_in_their_batch(dask_client, hl7dump, tmp_path):
    folder = str(tmp_path / "in")
    os.makedirs(folder)
    first = write(folder, "a.hl7", OBX)
    newline = write(folder, "b\nnew line.hl7", b"")
    latin = write(folder, b"c-\xe9.hl7", OBX)
    last = write(folder, "e.hl7", OBX)
    # A FIFO named as an input is read, and times out alone.
    fifo = os.path.join(str(tmp_path), "d-stuck.hl7")
    os.mkfifo(fifo)
    output = str(tmp_path / "out")
    started = time.monotonic()
    report = convert([folder, fifo], output, client=dask_client, hl7dump=hl7dump, timeout=2)
    elapsed = time.monotonic() - started
    assert elapsed < 2 + 15, elapsed  # the timeout, beyond a conversion's fixed cost
    records = read_manifest(output)
    assert {p: (r["status"], r["message"]) for p, r in records.items()} == {
        first: (OK, None), newline: (FAILED, "empty input"), latin: (OK, None),
        last: (OK, None), fifo: (FAILED, "timed out")}
    assert len({r["partition"] for r in records.values()}) == 1  # one batch
    objects = [json.loads(line) for line in partition_lines(output)]
    assert [o["file"] for o in objects] == [first, latin, last]
    assert objects[1] == json.loads(run_hl7dump(hl7dump, latin).stdout)
    assert report.exit_status == 1


def test_gzip_partitions_hold_the_same_lines(dask_client, hl7dump, archive, tmp_path):
    output = str(tmp_path / "gz")
    convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=20,
            compression="gzip")
    names = partition_names(output)
    assert names and all(n.endswith(".jsonl.gz") for n in names)
    assert sorted(partition_lines(output)) == sorted(reference(hl7dump, archive)[0])
    assert [n for n in os.listdir(output) if n.startswith(".")] == [".lock"]


def test_bag_and_properties_frame(dask_client, hl7dump, archive, tmp_path):
    import pandas
    objects = [json.loads(line) for line in reference(hl7dump, archive)[0]]
    bag = read_hl7(archive, files_per_task=9, hl7dump=hl7dump, errors="skip")
    assert sorted(map(json.dumps, bag.compute())) == sorted(map(json.dumps, objects))
    with pytest.raises(Exception, match="empty input"):
        read_hl7(archive, files_per_task=9, hl7dump=hl7dump).count().compute()
    # Cut by bytes as convert cuts: 6 files of about 1 MiB on 3 threads are
    # 6 shares of the 1 MiB that is the smallest.
    large = str(tmp_path / "large")
    os.makedirs(large)
    for number in range(6):
        write(large, f"big-{number}.hl7", OBX * ((1 << 20) // len(OBX)))
    assert read_hl7(large, hl7dump=hl7dump).npartitions == 6
    assert properties_frame(large, hl7dump=hl7dump).npartitions == 6

    # A batch file of 11 messages and a plain file of 3: the batch file's
    # keys lose their msgN: prefix and number their message; the plain
    # file's properties are its last message's.
    messages = [b"MSH|^~\\&|LAB|NORTH||WARD|20240101||ORU^R01|C%02d|P|2.5\r"
                b"PID|1||P%d||Name^N%d\r" % (n, n, n) for n in range(1, 12)]
    folder = str(tmp_path / "props")
    os.makedirs(folder)
    batch = write(folder, "batch.hl7", b"FHS|^~\\&|LAB\rBHS|^~\\&|LAB\r" + b"".join(messages)
                  + b"BTS|11\rFTS|1\r")
    plain = write(folder, "plain.hl7", b"".join(messages[:3]))
    frame = properties_frame(folder, hl7dump=hl7dump).compute()
    assert list(frame.columns) == ["file", "message", "key", "value"]
    ids = frame[frame["key"] == "MSH--Message Control ID"]
    assert [(f, None if pandas.isna(m) else int(m), v)
            for f, m, v in zip(ids["file"], ids["message"], ids["value"])] == [
        (batch, n, f"C{n:02d}") for n in range(1, 12)] + [(plain, None, "C03")]
    names = frame[(frame["key"] == "PID--Patient Name") & (frame["file"] == batch)]
    assert list(names.sort_values("message")["value"]) == [f"Name N{n}" for n in range(1, 12)]


# ---- The command line ------------------------------------------------------------------


def command(hl7dump: str) -> list[str]:
    import sys
    return [sys.executable, "-m", "hl7reader", "--hl7dump", hl7dump, "--scheduler", "local:2"]


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(SOURCE, "python"),
                                         env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def run_command(hl7dump: str, *args: str, timeout: float = 180) -> subprocess.CompletedProcess:
    return subprocess.run(command(hl7dump) + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, env=environment())


@pytest.mark.parametrize("files, status, said", [
    ({"a.hl7": OBX, "random.bin": bytes(range(256)) * 4}, 0,
     [b"random.bin: no HL7 segment", b"2 files: 1 converted, 1 without HL7, 0 failed"]),
    ({"a.hl7": OBX, "empty.hl7": b""}, 1,
     [b"empty.hl7: empty input", b"2 files: 1 converted, 0 without HL7, 1 failed"]),
])
def test_exit_status_of_a_finished_run(hl7dump, tmp_path, files, status, said):
    folder = tmp_path / "in"
    folder.mkdir()
    for name, data in files.items():
        write(str(folder), name, data)
    done = run_command(hl7dump, "--gzip", str(folder), str(tmp_path / "out"))
    assert done.returncode == status, done.stderr
    for text in said:
        assert text in done.stderr
    # A rerun of a finished conversion gives the same status, writing nothing.
    again = run_command(hl7dump, "--gzip", str(folder), str(tmp_path / "out"))
    assert again.returncode == status, again.stderr
    assert b"partitions: 0 written, 1 already done" in again.stderr


def hl7dump_processes(marker: str) -> list[int]:
    """hl7dump processes whose command line or environment holds marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                words += f.read().split(b"\0")
            if words and words[0].endswith(b"hl7dump") and any(marker.encode() in w
                                                              for w in words):
                found.append(int(pid))
    return found


def test_an_interrupt_stops_every_hl7dump_and_ends_with_status_3(hl7dump, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    write(str(folder), "a.hl7", OBX)
    os.mkfifo(folder / "b-stuck.hl7")
    output = str(tmp_path / "interrupted-out")
    # The run's processes, hl7dump's too, are known by this variable.
    process = subprocess.Popen(command(hl7dump) + ["--timeout", "300", str(folder / "a.hl7"),
                                                   str(folder / "b-stuck.hl7"), output],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={**environment(), "HL7READER_TEST_RUN": output})
    deadline = time.monotonic() + 120
    while not hl7dump_processes(output) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert hl7dump_processes(output), "hl7dump never started"
    process.send_signal(2)  # SIGINT, as Ctrl-C
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 3, stderr
    assert b"interrupted; the same command again finishes the conversion" in stderr
    deadline = time.monotonic() + 10
    while hl7dump_processes(output) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert hl7dump_processes(output) == []
    records = read_manifest(output).values()
    assert [(r["status"], r["message"]) for r in records] == [
        ("pending", "interrupted before its task ended")] * 2
    assert [n for n in os.listdir(output) if n.startswith(".") and n != ".lock"] == []


def test_a_full_disk_ends_with_status_3_and_a_rerun_finishes(hl7dump, tmp_path):
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small tmpfs needs root")
    folder = tmp_path / "in"
    folder.mkdir()
    for number in range(400):
        write(str(folder), f"lab-{number:03d}.hl7", lab_message(number))
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", str(disk)],
                             stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.decode().strip()}")
    try:
        output = str(disk / "out")
        done = run_command(hl7dump, "--files-per-task", "40", str(folder), output)
        assert done.returncode == 3, done.stderr
        assert b"No space left on device" in done.stderr
        assert output.encode() in done.stderr  # the path is named
        left = [n for n in os.listdir(output) if n.startswith(".") and n != ".lock"]
        assert left == []
        records = list(read_manifest(output).values())  # whole lines only
        assert len(records) == 400
        for record in records:
            if record["status"] == OK:
                assert os.path.exists(os.path.join(output, record["partition"]))
        assert any(r["status"] == "pending" for r in records)

        # Room made: the same command finishes, keeping the partitions the
        # manifest has as done (a full disk may have kept the client from
        # recording others: those are written again).
        done_parts = {r["partition"] for r in records if r["status"] == OK}
        kept = {n: s for n, s in stamps(output).items() if n in done_parts}
        subprocess.run(["mount", "-o", "remount,size=16m", str(disk)], check=True)
        again = run_command(hl7dump, "--files-per-task", "40", str(folder), output)
        assert again.returncode == 0, again.stderr
        assert {n: stamps(output)[n] for n in kept} == kept
        assert sorted(partition_lines(output)) == sorted(reference(hl7dump, str(folder))[0])
    finally:
        subprocess.run(["umount", str(disk)], check=False)


@pytest.mark.parametrize("how, said", [
    ("nospace", NO_SPACE.encode()),  # what a full TMPDIR on the worker gives
    ("oom", b"hl7dump exited with status 4: hl7dump: out of memory"),
    ("kill", b"hl7dump was killed by SIGKILL"),
])
def test_a_fault_of_the_machine_is_status_3_and_a_rerun_finishes(hl7dump, tmp_path, how, said):
    folder = tmp_path / "in"
    folder.mkdir()
    for number in range(20):
        write(str(folder), f"lab-{number:03d}.hl7", lab_message(number))
    faulty = crashing_hl7dump(str(tmp_path), hl7dump, "lab-013", how=how)
    output = str(tmp_path / "out")
    args = ["--files-per-task", "5", str(folder), output]
    done = subprocess.run(command(faulty) + args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=180, env=environment())
    assert done.returncode == 3, done.stderr
    assert b"not done: " + said in done.stderr
    pending = {p: r for p, r in read_manifest(output).items() if r["status"] != OK}
    assert str(folder / "lab-013.hl7") in pending
    assert {r["status"] for r in pending.values()} == {"pending"}
    assert all(said.decode() in r["message"] for r in pending.values())
    again = run_command(hl7dump, *args)
    assert again.returncode == 0, again.stderr
    assert sorted(partition_lines(output)) == sorted(reference(hl7dump, str(folder))[0])


def stalling_workers(folder: str, partition: str, times: int) -> dict[str, str]:
    """The environment of a run whose workers, for the first `times` tasks
    writing partition, meet an output mount that stopped answering: the
    task's first write into the partition waits in open() of a FIFO that
    nobody reads, while its worker goes on sending heartbeats. (A
    sitecustomize module, which each Python process of the run imports.)"""
    shim = os.path.join(folder, "stalling")
    os.makedirs(shim)
    count = os.path.join(folder, "stalls")
    fifo = os.path.join(folder, "stalled-mount")
    os.mkfifo(fifo)
    with open(os.path.join(shim, "sitecustomize.py"), "w") as f:
        f.write(f"""import os
from hl7reader import tasks
_write = tasks.PartitionWriter.write
def write(self, data):
    if os.path.basename(self.path) == {partition!r}:
        made = os.path.getsize({count!r}) if os.path.exists({count!r}) else 0
        if made < {times}:
            with open({count!r}, "ab") as counted:
                counted.write(b"+")
            self._guarded(lambda: open({fifo!r}, "wb"))
    _write(self, data)
tasks.PartitionWriter.write = write
""")
    env = environment()
    env["PYTHONPATH"] = os.pathsep.join([shim, env["PYTHONPATH"]])
    return env


@pytest.mark.parametrize("times, status", [
    # Stuck once: the task is given to the other worker, and the run finishes.
    (1, 0),
    # Stuck on both workers: its files are pending, saying why.
    (2, 3),
])
def test_a_task_stuck_outside_hl7dump_is_bounded(hl7dump, tmp_path, times, status):
    from hl7reader.conversion import task_deadline
    folder = tmp_path / "in"
    folder.mkdir()
    for number in range(12):
        write(str(folder), f"lab-{number:03d}.hl7", lab_message(number))
    # lab-011 is in the third partition of 4 files each.
    stalling = stalling_workers(str(tmp_path), "part-00002.jsonl", times)
    output = str(tmp_path / "out")
    started = time.monotonic()
    done = subprocess.run(command(hl7dump) + ["--files-per-task", "4", "--timeout", "1",
                                              str(folder), output],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          env=stalling)
    elapsed = time.monotonic() - started
    # 7 s for a batch of a few hundred bytes with --timeout 1, each time the
    # task is stuck, beyond a conversion's own few seconds.
    assert round(task_deadline(1, 4 * 200)) == 7
    assert elapsed < times * 7 + 25, (elapsed, done.stderr)
    assert done.returncode == status, done.stderr
    records = read_manifest(output)
    assert len(records) == 12
    late = {p for p, r in records.items() if r["status"] != OK}
    if status == 0:
        assert late == set()
        assert sorted(partition_lines(output)) == sorted(reference(hl7dump, str(folder))[0])
        return
    last_batch = {str(folder / f"lab-{n:03d}.hl7") for n in range(8, 12)}
    assert late == last_batch
    said = {records[p]["message"] for p in late}
    assert len(said) == 1
    message = said.pop()
    assert records[str(folder / "lab-011.hl7")]["partition"] in message
    assert "stuck outside hl7dump past its deadline of 7 s" in message
    assert b"not done: " + message.encode() in done.stderr
    assert b"the same command again" in done.stderr


def test_a_fifo_inside_a_folder_is_skipped_as_hl7dump_skips_it(hl7dump, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    write(str(folder), "a.hl7", OBX)
    os.mkfifo(folder / "b.fifo")
    started = time.monotonic()
    done = run_command(hl7dump, "--timeout", "60", str(folder), str(tmp_path / "out"))
    assert time.monotonic() - started < 45  # no wait for the FIFO's 60 s
    assert done.returncode == 0, done.stderr
    assert f"hl7reader-convert: {folder}/b.fifo: skipped: a FIFO\n".encode() in done.stderr
    assert list(read_manifest(str(tmp_path / "out"))) == [str(folder / "a.hl7")]


@pytest.mark.parametrize("closed, other", [(1, "stderr"), (2, "stdout")])
def test_a_closed_standard_stream_is_status_2_said_on_the_other(hl7dump, tmp_path, closed, other):
    folder = tmp_path / "in"
    folder.mkdir()
    write(str(folder), "a.hl7", OBX)
    done = subprocess.run(["sh", "-c", f'exec "$@" {closed}>&-', "sh", *command(hl7dump),
                           str(folder), str(tmp_path / "out")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180,
                          env=environment())
    assert done.returncode == 2
    said = getattr(done, other)
    assert said.startswith(b"hl7reader-convert: standard ")
    assert b"closed" in said and b"Traceback" not in said
    assert not os.path.exists(tmp_path / "out")


def test_usage_errors_are_status_2(hl7dump, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    write(str(folder), "a.hl7", OBX)
    usage = run_command(hl7dump, "--scheduler", "local:x", str(folder), str(tmp_path / "o"))
    assert usage.returncode == 2
    assert b"local:N needs a number of workers" in usage.stderr
    missing = run_command(hl7dump, "--module", str(tmp_path / "none.so"), str(folder),
                          str(tmp_path / "o2"))
    assert missing.returncode == 2, missing.stderr
    assert b"none.so" in missing.stderr
    write(str(tmp_path), "a-file", b"")
    not_folder = run_command(hl7dump, str(folder), str(tmp_path / "a-file"))
    assert not_folder.returncode == 2, not_folder.stderr
    assert f"{tmp_path}/a-file: not a directory".encode() in not_folder.stderr


@pytest.mark.parametrize("record", [
    {"file": "/a/b.hl7", "partition": "part-00000.jsonl", "status": "ok", "message": None,
     "resolved": "/r/b.hl7", "stat": [10, 1700000000123456789, 1700000000123456789, 42],
     "digest": None},
    {"file": "/a/new\nline \"q\" \\.hl7", "partition": None, "status": "failed",
     "message": "cannot read directory: Permission denied", "resolved": "/a/new\nline",
     "stat": None, "digest": None},
    {"file": os.fsdecode(b"/a/latin-\xe9.hl7"), "partition": "part-00001.jsonl.gz",
     "status": "no-hl7", "message": "no HL7 segment \u00e9", "resolved": "/a/l",
     "stat": [0, 1, 2, 3], "digest": "ab" * 32},
    {"partition": "part-00002.jsonl", "files": 3, "size": 10, "mtime_ns": 1, "ino": 2,
     "sha256": "cd" * 32},
])
def test_manifest_lines_are_json_lines_that_read_back(record):
    from hl7reader.manifest import _checked, line
    text = line(record)
    assert text == (json.dumps(record) + "\n").encode()
    if "file" in record:  # a resolved path that is the name is written null
        same = line({**record, "resolved": record["file"]})
        assert json.loads(same) == {**record, "resolved": None}
    assert json.loads(text) == record
    assert text.count(b"\n") == 1
    assert _checked(json.loads(text)) is not None
