"""Fixtures of the hl7reader Python package's tests.

Environment (CTest sets it; by hand the defaults fit a default build):
  HL7DUMP         the hl7dump binary (default build/default/bin/hl7dump)
  HL7_CORPUS_DIR  real HL7 files, added to the cluster conversion when present

The cluster tests need Dask (Debian: python3-distributed, python3-pandas) and
are skipped, saying why, without it. hl7dump is the reference: a conversion
must hold what one hl7dump process prints for the same files.
"""

from __future__ import annotations

import logging
import os
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if os.path.join(SOURCE, "python") not in sys.path:
    sys.path.insert(0, os.path.join(SOURCE, "python"))

OBX = b"MSH|^~\\&|LAB||||20240101||ORU^R01|1|P|2.5\rOBX|1|NM|GLU^Glucose||5.5\r"


def lab_message(number: int) -> bytes:
    """A small result message, different for every number."""
    return (b"MSH|^~\\&|LAB|NORTH||WARD|2024010%d||ORU^R01|M%06d|P|2.5\r"
            b"PID|1||P%06d^^^NGH^MR||Patient^Number%d\r"
            b"OBX|1|NM|GLU^Glucose||%d.%d|mmol/L\r" % (number % 10, number, number, number,
                                                       number % 20, number % 10))


@pytest.fixture(scope="session")
def hl7dump() -> str:
    path = os.environ.get("HL7DUMP") or os.path.join(SOURCE, "build", "default", "bin", "hl7dump")
    if not os.path.exists(path):
        pytest.fail(f"no hl7dump at {path}: build it, or set HL7DUMP")
    return os.path.abspath(path)


def run_hl7dump(hl7dump: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([hl7dump, "--format=json", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False, timeout=300)


def write(folder: str, name: str | bytes, data: bytes) -> str:
    path = os.path.join(os.fsencode(folder), os.fsencode(name))
    with open(path, "wb") as f:
        f.write(data)
    return os.fsdecode(path)


NO_SPACE = "cannot create a temporary file for the output: No space left on device"


def crashing_hl7dump(folder: str, real: str, trigger: str, how: str = "crash") -> str:
    """An hl7dump that reads the files before the one whose name holds
    trigger (their outcomes go to the report as usual) and then dies by
    SIGSEGV (how="crash": the stand-in for a file that brings hl7dump down),
    is killed by SIGKILL (how="kill": the out-of-memory killer), ends as
    hl7dump does when memory runs out (how="oom": status 4), or waits for
    ever without using the processor (how="hang"). With how="nospace" it
    reads every file and reports the trigger file failed as hl7dump does
    when its temporary files find no space (a full TMPDIR)."""
    script = os.path.join(folder, f"{how}ing-hl7dump")
    with open(script, "w") as f:
        f.write(f"""#!{sys.executable}
import json, os, signal, subprocess, sys, tempfile
names = sys.stdin.buffer.read().split(b"\\0")[:-1]
hit = [i for i, n in enumerate(names) if {trigger.encode()!r} in n]
fds = [int(a.rsplit("/", 1)[1]) for a in sys.argv if a.startswith("--report=/dev/fd/")]
if not hit:
    child = subprocess.run([{real!r}, *sys.argv[1:]], pass_fds=fds,
                           input=b"".join(n + b"\\0" for n in names))
    sys.exit(child.returncode)
if {how!r} == "nospace":
    with tempfile.NamedTemporaryFile() as report:
        args = [a for a in sys.argv[1:] if not a.startswith("--report=")]
        child = subprocess.run([{real!r}, *args, "--report=" + report.name],
                               input=b"".join(n + b"\\0" for n in names))
        with os.fdopen(fds[0], "w") as out:
            for line in report:
                record = json.loads(line)
                if record["index"] == hit[0]:
                    record.update(status="failed", message={NO_SPACE!r})
                out.write(json.dumps(record) + "\\n")
    sys.exit(1)
before = [a for a in sys.argv[1:] if not a.startswith("--output=")]
# What it wrote before the crash stays in its standard output (a pipe of a
# task's partition: void once hl7dump is run again).
subprocess.run([{real!r}, *before], input=b"".join(n + b"\\0" for n in names[:hit[0]]),
               pass_fds=fds)
if {how!r} == "hang":
    signal.pause()
if {how!r} == "oom":
    sys.stderr.write("hl7dump: out of memory\\n")
    sys.exit(4)
os.kill(os.getpid(), signal.SIGKILL if {how!r} == "kill" else signal.SIGSEGV)
""")
    os.chmod(script, 0o755)
    return script


@pytest.fixture(scope="session")
def dask_client():
    """A local cluster of 3 single-threaded worker processes."""
    try:
        import distributed
        import pandas  # noqa: F401
    except ImportError as error:
        pytest.skip(f"Dask is not importable by {sys.executable} ({error}); install "
                    "python3-distributed and python3-pandas (Debian)")
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()
