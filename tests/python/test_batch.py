"""One batch, one hl7dump process, without a cluster (hl7reader.hl7dump):
every file gets its own outcome, whatever its name or content, and a file
that hangs or crashes hl7dump fails alone."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import pytest
from conftest import NO_SPACE, OBX, crashing_hl7dump, run_hl7dump, write

from hl7reader import TransientError
from hl7reader.hl7dump import (FAILED, NO_HL7, OK, PENDING, Hl7dumpError, OutputError,
                               balanced_batches, batches, list_inputs,
                               printable, run_batch)

# (name, content, status, message); None content: not created.
CASES = [
    ("good.hl7", OBX, OK, None),
    ("empty.hl7", b"", FAILED, "empty input"),
    ("missing.hl7", None, FAILED, "cannot open: No such file or directory"),
    ("random.bin", bytes((i * 7919 + 13) % 251 for i in range(4096)), NO_HL7, "no HL7 segment"),
    ("notes.md", b"# Notes\n\nSome *text*, no segment here.\n", NO_HL7, "no HL7 segment"),
    ("utf16.txt", "MSH|^~\\&|LAB\r".encode("utf-16"), NO_HL7, "no HL7 segment"),
    ("new\nline.hl7", b"", FAILED, "empty input"),
    (b"latin-\xe9.hl7", OBX, OK, None),
    ("x\x1b]0;T\x07.hl7", OBX, OK, None),
    ("-p", OBX, OK, None),
    ("--module=x", OBX, OK, None),
]


def test_every_file_gets_its_own_outcome(tmp_path, hl7dump):
    folder = str(tmp_path)
    paths = []
    for name, content, _, _ in CASES:
        if content is None:
            paths.append(os.fsdecode(os.path.join(os.fsencode(folder), os.fsencode(name))))
        else:
            paths.append(write(folder, name, content))
    output = os.path.join(folder, "out.jsonl")
    outcomes = run_batch(hl7dump, ["--format=json"], paths, output=output, jobs=3, timeout=5)
    assert [(o.path, o.status, o.message) for o in outcomes] == [
        (path, status, message) for path, (_, _, status, message) in zip(paths, CASES)]

    # The output holds one object for each file that was read, in order, as
    # hl7dump prints it for that file alone.
    with open(output, "rb") as f:
        objects = [json.loads(line) for line in f]
    read = [p for p, (_, _, status, _) in zip(paths, CASES) if status != FAILED]
    assert len(objects) == len(read)
    for path, obj in zip(read, objects):
        alone = run_hl7dump(hl7dump, "--", path)
        assert json.loads(alone.stdout) == obj
        assert obj["file"] == path  # a name that is not UTF-8 too
    assert [n for n in os.listdir(folder) if n.startswith(".")] == []


def test_a_fifo_times_out_alone(tmp_path, hl7dump):
    folder = str(tmp_path)
    before = write(folder, "a.hl7", OBX)
    fifo = os.path.join(folder, "stuck.hl7")
    os.mkfifo(fifo)
    after = write(folder, "c.hl7", OBX)
    output = os.path.join(folder, "out.jsonl")
    started = time.monotonic()
    outcomes = run_batch(hl7dump, ["--format=json"], [before, fifo, after], output=output,
                         jobs=2, timeout=2)
    elapsed = time.monotonic() - started
    assert [(o.status, o.message) for o in outcomes] == [(OK, None), (FAILED, "timed out"),
                                                        (OK, None)]
    assert elapsed < 2 + 8, elapsed  # the timeout, and no more than a process start or two
    with open(output, "rb") as f:
        assert [json.loads(line)["file"] for line in f] == [before, after]


def test_a_crash_fails_its_file_alone(tmp_path, hl7dump):
    folder = str(tmp_path)
    good = write(folder, "good.hl7", OBX)
    crash = write(folder, "crash.hl7", OBX)
    other = write(folder, "other.hl7", OBX.replace(b"5.5", b"6.1"))
    program = crashing_hl7dump(folder, hl7dump, "crash.hl7")
    output = os.path.join(folder, "out.jsonl")
    outcomes = run_batch(program, ["--format=json"], [good, crash, other], output=output, jobs=2)
    assert [(o.path, o.status) for o in outcomes] == [(good, OK), (crash, FAILED), (other, OK)]
    assert outcomes[1].message.startswith("hl7dump was killed by SIGSEGV")
    with open(output, "rb") as f:
        assert f.read() == run_hl7dump(hl7dump, good, other).stdout


@pytest.mark.parametrize("compression", [None, "gzip"])
@pytest.mark.parametrize("writeback_step", [None, 100])
def test_a_partition_holds_only_the_last_run_and_its_own_digest(tmp_path, hl7dump, monkeypatch,
                                                                compression, writeback_step):
    # hl7dump crashes after writing good.hl7's objects; the run again
    # without crash.hl7 writes the partition anew: its bytes are those of one
    # run over the others, and its identity is the written file's (also
    # with the disk told to write every few bytes as they come).
    import gzip
    import hashlib

    from hl7reader import tasks
    from hl7reader.tasks import write_partition
    if writeback_step is not None:
        monkeypatch.setattr(tasks, "_WRITEBACK_STEP", writeback_step)
    folder = str(tmp_path)
    good = write(folder, "good.hl7", OBX)
    crash = write(folder, "crash.hl7", OBX)
    other = write(folder, "other.hl7", OBX.replace(b"5.5", b"6.1"))
    program = crashing_hl7dump(folder, hl7dump, "crash.hl7")
    name = "part-00000.jsonl" + (".gz" if compression else "")
    done = write_partition(folder, name, [good, crash, other], program, ["--format=json"],
                           compression)
    assert done.statuses == [OK, FAILED, OK]
    path = os.path.join(folder, name)
    with open(path, "rb") as f:
        written = f.read()
    expected = run_hl7dump(hl7dump, good, other).stdout
    assert (gzip.decompress(written) if compression else written) == expected
    st = os.stat(path)
    assert done.partition == {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "ino": st.st_ino,
                              "sha256": hashlib.sha256(written).hexdigest()}
    assert sorted(os.listdir(folder)) == sorted(["crashing-hl7dump", "crash.hl7", "good.hl7",
                                                 "other.hl7", name])


@pytest.mark.parametrize("how, said", [
    ("hang", "timed out: hl7dump made no progress for 1 s and was stopped"),
    ("kill", "hl7dump was killed by SIGKILL"),
    ("oom", "hl7dump exited with status 4: hl7dump: out of memory"),
])
def test_a_fault_of_the_machine_is_no_verdict_on_a_file(tmp_path, hl7dump, monkeypatch, how,
                                                         said):
    import hl7reader.hl7dump as runner
    monkeypatch.setattr(runner, "_stall_limit", lambda timeout: 1.0)
    folder = str(tmp_path)
    good = write(folder, "good.hl7", OBX)
    stuck = write(folder, "stuck.hl7", OBX)
    program = crashing_hl7dump(folder, hl7dump, "stuck.hl7", how=how)
    output = os.path.join(folder, "out.jsonl")
    started = time.monotonic()
    with pytest.raises(TransientError) as raised:
        run_batch(program, ["--format=json"], [good, stuck], output=output, jobs=2)
    assert str(raised.value) == said
    assert time.monotonic() - started < 15
    assert not os.path.exists(output)
    # The stopped stand-ins are gone (their process groups were ended).
    left = subprocess.run(["pgrep", "-f", program], stdout=subprocess.PIPE)
    assert left.stdout == b""


def test_a_file_that_met_no_space_is_pending(tmp_path, hl7dump):
    folder = str(tmp_path)
    good = write(folder, "good.hl7", OBX)
    full = write(folder, "full.hl7", OBX)
    program = crashing_hl7dump(folder, hl7dump, "full.hl7", how="nospace")
    outcomes = run_batch(program, ["--format=json"], [good, full])
    assert [(o.status, o.message) for o in outcomes] == [(OK, None), (PENDING, NO_SPACE)]


def test_a_module_that_does_not_load_fails_the_batch_not_its_files(tmp_path, hl7dump):
    path = write(str(tmp_path), "good.hl7", OBX)
    with pytest.raises(Hl7dumpError, match="status 2"):
        run_batch(hl7dump, ["--format=json", "--module=" + str(tmp_path / "none.so")],
                  [path, path + "2"], output=str(tmp_path / "out.jsonl"))
    assert not (tmp_path / "out.jsonl").exists()


def test_an_output_that_cannot_be_written_names_its_path(tmp_path, hl7dump):
    path = write(str(tmp_path), "good.hl7", OBX)
    output = str(tmp_path / "no-such-folder" / "out.jsonl")
    with pytest.raises(OutputError, match="no-such-folder/out.jsonl"):
        run_batch(hl7dump, ["--format=json"], [path], output=output)


@pytest.mark.parametrize("name, shown", [
    ("plain.hl7", "plain.hl7"),
    ("new\nline", "new\\nline"),
    ("tab\tcr\r", "tab\\tcr\\r"),
    ("x\x1b]0;T\x07.hl7", "x\\e]0;T\\x07.hl7"),
    ("back\\slash", "back\\\\slash"),
    (os.fsdecode(b"latin-\xe9"), "latin-\\xe9"),
    ("caf\u00e9", "caf\u00e9"),
])
def test_names_in_messages_stay_on_one_line(name, shown):
    assert printable(name) == shown


@pytest.mark.parametrize("sizes, files_per_task, bytes_per_task, expected", [
    ([1] * 5, 2, None, [2, 2, 1]),
    ([10, 10, 10, 10], 100, 25, [2, 2]),
    ([100, 1, 1, 100, 1], 100, 50, [1, 2, 1, 1]),  # a large file is a batch alone
    ([5, 5, 5], 2, 100, [2, 1]),
])
def test_batches_are_cut_by_files_and_by_bytes(sizes, files_per_task, bytes_per_task, expected):
    files = [f"f{i}" for i in range(len(sizes))]
    cut = batches(files, files_per_task, bytes_per_task, sizes)
    assert [len(b) for b in cut] == expected
    assert [f for b in cut for f in b] == files


@pytest.mark.parametrize("sizes, parts, files_per_task, expected", [
    ([10, 10, 10, 10], 2, 100, [2, 2]),
    ([1, 100, 1, 1], 2, 100, [2, 2]),  # the large file's middle byte is in the first half
    ([100, 1, 1, 1, 1, 100], 3, 100, [1, 4, 1]),
    ([0, 0, 0, 0, 0, 0], 3, 100, [2, 2, 2]),  # no sizes: by count
    ([1] * 7, 1, 3, [3, 2, 2]),  # over the file limit: equal counts, no small remainder
    ([5, 5], 4, 100, [1, 1]),  # fewer files than parts
])
def test_balanced_batches_share_bytes_in_order(sizes, parts, files_per_task, expected):
    files = [f"f{i}" for i in range(len(sizes))]
    cut = balanced_batches(files, sizes, parts, files_per_task)
    assert [len(b) for b in cut] == expected
    assert [f for b in cut for f in b] == files


def test_the_inputs_are_listed_by_hl7dump_itself(tmp_path, hl7dump):
    """list_inputs gives a directory's files in hl7dump's own order (bytes,
    not characters: a byte that is not UTF-8 sorts before "é"), leaves out
    dot names, links to directories and a FIFO (named in a note, never
    opened), expands glob patterns, keeps a missing name for hl7dump to
    report, and takes a file named twice once."""
    folder = str(tmp_path / "in")
    os.makedirs(os.path.join(folder, "a"))
    os.makedirs(os.path.join(folder, "a-b"))
    os.makedirs(os.path.join(folder, ".hidden"))
    contents = {"a/y.hl7": OBX, "a-b/x.hl7": OBX * 2, b"\x80.hl7": OBX * 3,
                "\u00e9.hl7": OBX * 4, "\U0001f600.hl7": OBX * 5, b"\xff.hl7": b"",
                "z.hl7": OBX * 6, ".dot.hl7": OBX, ".hidden/h.hl7": OBX}
    for name, data in contents.items():
        write(folder, name, data)
    os.symlink(os.path.join(folder, "z.hl7"), os.path.join(folder, "link.hl7"))
    os.symlink(os.path.join(folder, "a"), os.path.join(folder, "link-dir"))
    os.mkfifo(os.path.join(folder, "fifo"))
    report = str(tmp_path / "report.jsonl")
    run_hl7dump(hl7dump, f"--report={report}", folder)
    with open(report, "rb") as f:
        expected = [json.loads(line)["file"] for line in f]
    assert len(expected) == 8
    missing = os.path.join(folder, "missing.hl7")
    started = time.monotonic()
    files, broken, notes = list_inputs(hl7dump, [folder, os.path.join(folder, "z.hl7"),
                                                 os.path.join(folder, "a*", "*.hl7"), missing])
    assert time.monotonic() - started < 5
    assert files == expected + [missing]  # the pattern matched files listed already
    assert broken == []
    assert notes == [f"hl7dump: {folder}/fifo: skipped: a FIFO",
                     f"hl7dump: {folder}/link-dir: skipped: symbolic link to a directory, "
                     "not followed"]
