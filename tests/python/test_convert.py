"""convert, read_hl7 and properties_frame on a local Dask cluster of 3
workers, over the bundled samples and generated files (and the corpus when
HL7_CORPUS_DIR names it). The partitions hold exactly what one hl7dump
process prints for the same files; the manifest accounts for every file;
reruns write only what is new or not done."""

from __future__ import annotations

import contextlib
import gzip
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest
from conftest import OBX, SOURCE, lab_message, run_hl7dump, write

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


def manifest_lines(output_dir: str) -> list[dict]:
    with open(os.path.join(output_dir, "manifest.jsonl"), "rb") as f:
        return [json.loads(line) for line in f]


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


def test_conversion_matches_hl7dump_and_reruns_write_only_what_is_new(
        dask_client, hl7dump, archive, tmp_path):
    output = str(tmp_path / "json")
    lines, outcomes = reference(hl7dump, archive)
    report = convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert sorted(partition_lines(output)) == sorted(lines)

    # Every file once, with hl7dump's own status and message, in the
    # partition the manifest names.
    records = manifest_lines(output)
    assert sorted(r["file"] for r in records) == sorted(outcomes)
    for record in records:
        assert (record["status"], record["message"]) == outcomes[record["file"]]
    assert outcomes[os.path.join(archive, "empty.hl7")] == (FAILED, "empty input")
    assert outcomes[os.path.join(archive, "random.bin")] == (NO_HL7, "no HL7 segment")
    for record in records:
        if record["status"] != FAILED:
            with open(os.path.join(output, record["partition"]), "rb") as part:
                assert record["file"] in [json.loads(line)["file"] for line in part]
    statuses = [status for status, _ in outcomes.values()]
    assert (report.ok, report.failed, report.no_hl7, report.pending, report.exit_status) == (
        statuses.count(OK), statuses.count(FAILED), statuses.count(NO_HL7), 0, 1)
    assert sorted(report.written) == partition_names(output)

    # A file that sorts before all others: one new partition, and every
    # partition that was there is the very same file.
    before = stamps(output)
    early = write(archive, "0000-early.hl7", lab_message(999))
    again = convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert len(again.written) == 1 and again.written[0] not in before
    assert sorted(again.skipped) == sorted(before)
    after = stamps(output)
    assert {n: after[n] for n in before} == before
    with open(os.path.join(output, again.written[0]), "rb") as part:
        assert [json.loads(line)["file"] for line in part] == [early]
    assert read_manifest(output)[early]["partition"] == again.written[0]

    # A file removed: reported, nothing written, its object left in place.
    gone = os.path.join(archive, "gen0", "lab-003.hl7")
    os.remove(gone)
    third = convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert (third.written, third.removed, third.exit_status) == ([], [gone], 1)
    assert read_manifest(output)[gone]["status"] == "removed"
    assert stamps(output) == after

    # Back again: its partition still holds it, so nothing is written. A
    # partition no manifest line names (left by a client that died before
    # writing its manifest) is removed.
    write(os.path.join(archive, "gen0"), "lab-003.hl7", lab_message(3))
    write(output, "part-00099.jsonl", b"{}\n")
    back = convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert (back.written, back.removed) == ([], [])
    assert (read_manifest(output)[gone]["status"], read_manifest(output)[gone]["message"]) == (
        OK, None)
    assert stamps(output) == after

    # A partition lost: that one is written again, for the same files.
    lost = sorted(before)[2]
    with open(os.path.join(output, lost), "rb") as part:
        held = part.read()
    os.remove(os.path.join(output, lost))
    fourth = convert([archive], output, client=dask_client, hl7dump=hl7dump, files_per_task=7)
    assert fourth.written == [lost]
    with open(os.path.join(output, lost), "rb") as part:
        assert part.read() == held
    assert [n for n in os.listdir(output) if n.startswith(".") and n != ".lock"] == []

    # Other settings into the same directory would mix two conversions.
    with pytest.raises(ConversionError, match="other settings"):
        convert([archive], output, client=dask_client, hl7dump=hl7dump, compression="gzip")


def test_odd_names_and_a_fifo_fail_alone_in_their_batch(dask_client, hl7dump, tmp_path):
    folder = str(tmp_path / "in")
    os.makedirs(folder)
    first = write(folder, "a.hl7", OBX)
    newline = write(folder, "b\nnew line.hl7", b"")
    latin = write(folder, b"c-\xe9.hl7", OBX)
    fifo = os.path.join(folder, "d-stuck.hl7")
    os.mkfifo(fifo)
    last = write(folder, "e.hl7", OBX)
    output = str(tmp_path / "out")
    started = time.monotonic()
    report = convert([folder], output, client=dask_client, hl7dump=hl7dump, timeout=2)
    elapsed = time.monotonic() - started
    assert elapsed < 2 + 15, elapsed  # the timeout, beyond a conversion's fixed cost
    records = read_manifest(output)
    assert {p: (r["status"], r["message"]) for p, r in records.items()} == {
        first: (OK, None), newline: (FAILED, "empty input"), latin: (OK, None),
        fifo: (FAILED, "timed out"), last: (OK, None)}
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
    """hl7dump processes whose command line holds marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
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
    process = subprocess.Popen(command(hl7dump) + ["--timeout", "300", str(folder), output],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment())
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
    records = manifest_lines(output)
    assert sorted(r["status"] for r in records) == ["pending", "pending"]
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
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160k", "tmpfs", str(disk)],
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
        records = manifest_lines(output)  # whole lines only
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


@pytest.mark.parametrize("record", [
    {"file": "/a/b.hl7", "partition": "part-00000.jsonl", "status": "ok", "message": None},
    {"file": "/a/new\nline \"q\" \\.hl7", "partition": None, "status": "failed",
     "message": "cannot read directory: Permission denied"},
    {"file": os.fsdecode(b"/a/latin-\xe9.hl7"), "partition": "part-00001.jsonl.gz",
     "status": "no-hl7", "message": "no HL7 segment \u00e9"},
    {"file": "/a/c.hl7", "partition": "part-00002.jsonl", "status": "removed",
     "message": "not among the inputs any more", "was": "ok", "was_message": None},
])
def test_manifest_lines_are_json_lines_that_read_back(record):
    from hl7reader.conversion import _line
    line = _line(record)
    assert line == (json.dumps(record) + "\n").encode()
    assert json.loads(line) == record
    assert line.count(b"\n") == 1
