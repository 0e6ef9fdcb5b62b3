"""Running hl7dump over one batch of files and telling which file came out how.

Standard library only: this is the part every Dask task runs. One batch is
one hl7dump process:

    hl7dump --format=json [OPTIONS] --jobs=N --timeout=S --files0-from=- \\
            --report=/dev/fd/K [--output=PARTITION]

The names go in on standard input, NUL-separated, so any legal file name
works (a newline, bytes that are not UTF-8). With --output hl7dump writes the
partition itself, atomically, and the Python side never touches the JSON;
given a Sink, this side takes hl7dump's output from a pipe while hl7dump
runs and hands each block on unparsed (a task writes its partition and
takes its digest so, in the time hl7dump takes).
Each file's outcome is one JSON line of the report, a temporary file read
when hl7dump has ended, paired with the file by its index; hl7dump's
standard error is read only to say why a whole run went wrong.

A run that crashes (hl7dump killed by SIGSEGV, SIGBUS, SIGABRT and the
like) is run again with one job, so that the first file without an outcome
is the one that was being read: that file fails alone, with the reason, and
the batch is run again without it. Each such round removes one file, so
nothing is retried for ever. A fault of the machine is no verdict on any
file: hl7dump out of memory, killed by another signal (the out-of-memory
killer), stopped here because it made no progress, or a file's cause that
names no space, an I/O error, too many open files or memory; the batch, or
that file, is left to the next run (TransientError, the status "pending").

The file list comes from hl7dump too (--list-files0), so that directories,
FIFOs, links and hidden names are taken by hl7dump's one rule.
"""

from __future__ import annotations

import bisect
import contextlib
import itertools
import json
import operator
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Any, Callable, Iterable, NamedTuple, Protocol, Sequence

from .atomic import OutputError, TransientError, write_whole

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

# Files per hl7dump process at most: enough that starting the process and the
# task (with the partition's flush) is small against reading the files; the
# bytes per task usually decide first (see convert).
DEFAULT_FILES_PER_TASK = 5000
# Seconds a file may give no byte before it fails with "timed out" (a FIFO
# with no writer, a stalled mount). Regular files never wait.
DEFAULT_TIMEOUT = 60

OK = "ok"
FAILED = "failed"
NO_HL7 = "no-hl7"
DONE_STATUSES = (OK, FAILED, NO_HL7)
# Not done because of a fault of the machine (see machine_fault): the
# file is read again by the next run.
PENDING = "pending"
# hl7dump's exit status when it ran out of memory.
_EXIT_OUT_OF_MEMORY = 4
# Signals by which a file crashes the reader (it fails alone); any other
# signal that ends hl7dump came from outside (the out-of-memory killer, an
# operator) and says nothing about the file.
_CRASHES = frozenset(getattr(signal, name) for name in
                     ("SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGSYS", "SIGTRAP")
                     if hasattr(signal, name))
# Causes that are faults of the machine, whichever file met them.
_MACHINE_ERRNOS = ("ENOSPC", "EDQUOT", "EIO", "EMFILE", "ENFILE", "ENOMEM")
_MACHINE_CAUSES = tuple(os.strerror(getattr(__import__("errno"), name))
                        for name in _MACHINE_ERRNOS) + ("out of memory",)


def machine_fault(message: str | None) -> bool:
    """Whether a failed file's cause is a fault of the machine (no space,
    an I/O error, too many open files, memory) rather than of the file."""
    return message is not None and any(cause in message for cause in _MACHINE_CAUSES)


class Hl7dumpError(RuntimeError):
    """hl7dump could not do its work at all (not found, the module did not
    load, a usage error): no file of the batch can be judged."""


class Cancelled(TransientError):
    """The task was cancelled while hl7dump ran; hl7dump was killed."""


class DocumentError(RuntimeError):
    """A file that hl7dump failed, raised where failures are not wanted."""

    def __init__(self, path: str, message: str) -> None:
        super().__init__(f"{path}: {message}")
        self.path = path
        self.message = message

    def __reduce__(self) -> tuple[Any, tuple[str, str]]:
        # Raised on a worker, re-raised on the client.
        return DocumentError, (self.path, self.message)


class Sink(Protocol):
    """Where run_batch puts hl7dump's output when it reads it from a pipe."""

    def write(self, data: memoryview) -> Any:
        """The next bytes of the output (valid only during the call)."""

    def restart(self) -> None:
        """What was written is void (hl7dump is run again): begin anew."""


# Bytes read from hl7dump's output pipe at a time, and the pipe's capacity
# asked for: hl7dump writes its output in blocks of this size.
_PIPE_BLOCK = 1 << 20


class Outcome(NamedTuple):
    """One file's outcome: status is "ok", "no-hl7", "failed" or "pending"
    (a fault of the machine met while reading it); message is hl7dump's
    cause text for the last three, else None."""

    path: str
    status: str
    message: str | None


def find_hl7dump(hl7dump: str | os.PathLike[str] | None = None) -> str:
    """The hl7dump executable to run: the one given, else $HL7DUMP, else the
    first on PATH. Returns an absolute path, so that every worker runs the
    same program whatever its working directory."""
    candidate = os.fspath(hl7dump) if hl7dump else os.environ.get("HL7DUMP") or "hl7dump"
    found = shutil.which(candidate)
    if found is None:
        where = "given" if (hl7dump or os.environ.get("HL7DUMP")) else "on PATH"
        raise Hl7dumpError(f"hl7dump not found ({where}: {candidate}); "
                           "build it (cmake --build --preset default) or pass its path")
    return os.path.abspath(found)


def hl7dump_arguments(properties: bool = False, charset: bool = False,
                      module: str | os.PathLike[str] | None = None,
                      chunk_size: int | None = None) -> list[str]:
    """hl7dump's options for the JSON output that these options ask for."""
    args = ["--format=json"]
    if properties:
        args.append("--properties")
    if charset:
        args.append("--charset")
    if module is not None:
        args.append("--module=" + os.path.abspath(os.fspath(module)))
    if chunk_size is not None:
        args.append(f"--chunk-size={int(chunk_size)}")
    return args


def printable(name: str) -> str:
    """name for one line of a message: control characters escaped as hl7dump
    escapes them (\\n, \\t, \\r, \\e, \\xHH, and a backslash as \\\\), bytes that
    are not UTF-8 as \\xHH, so that a name cannot break a line or send
    terminal codes."""
    out = []
    for char in name:
        code = ord(char)
        if char == "\\":
            out.append("\\\\")
        elif char == "\n":
            out.append("\\n")
        elif char == "\t":
            out.append("\\t")
        elif char == "\r":
            out.append("\\r")
        elif code == 0x1B:
            out.append("\\e")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogate escape)
            out.append(f"\\x{code - 0xDC00:02x}")
        else:
            out.append(char)
    return "".join(out)


# ---- Inputs ---------------------------------------------------------------------------

_GLOB_CHARACTERS = frozenset("*?[")
# The causes hl7dump --list-files0 names an input with when it cannot list it.
_UNLISTABLE = re.compile(r"hl7dump: (.*): (cannot read directory: .*|empty file name|"
                         r"standard input is no file to list)\Z", re.DOTALL)


class Listing(NamedTuple):
    """Inputs expanded (see list_inputs): the files in order, the inputs
    that cannot be listed as (path, message), and hl7dump's notes on the
    directory entries it passed over (one line each, as it prints them)."""

    files: list[str]
    broken: list[tuple[str, str]]
    notes: list[str]


def _operands(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    """Each input as an absolute name, and each glob pattern (a name that
    does not exist and holds *, ? or [; ``**`` matches any depth) as the
    names it matches, in byte order; a pattern that matches nothing stays,
    so that it is reported missing. Workers run in other working
    directories: a relative name is taken from this one, as it is (not
    resolved, so that it reads as given)."""
    import glob

    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    here = os.getcwd()
    names: list[str] = []
    for item in inputs:
        item = os.fsdecode(item)
        matches: list[str] = []
        if not os.path.lexists(item) and _GLOB_CHARACTERS & set(item):
            matches = sorted(glob.glob(item, recursive=True), key=os.fsencode)
        names.extend(os.path.join(here, name) for name in (matches or [item]))
    return names


def start_listing(hl7dump: str, inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]
                  ) -> Callable[[], Listing]:
    """Starts ``hl7dump --list-files0`` over inputs (files, directories,
    glob patterns) and returns the function that waits for its Listing: the
    files hl7dump itself would read, by its rule for directories, FIFOs,
    links and hidden names, none of them opened. A file reached twice is
    listed once. Raises Hl7dumpError when hl7dump cannot list at all."""
    # Files, not pipes, on every side: hl7dump lists without waiting for
    # this process, which may be busy (importing Dask) until result().
    streams = [tempfile.TemporaryFile() for _ in range(3)]
    try:
        streams[0].write(b"".join(os.fsencode(name) + b"\0" for name in _operands(inputs)))
        streams[0].seek(0)
        process = subprocess.Popen([hl7dump, "--list-files0", "--files0-from=-"],
                                   stdin=streams[0], stdout=streams[1], stderr=streams[2])
    except OSError as error:
        for stream in streams:
            stream.close()
        raise Hl7dumpError(f"cannot list the inputs with {hl7dump}: "
                           f"{error.strerror or error}") from error

    def result() -> Listing:
        try:
            process.wait()
            for stream in streams[1:]:
                stream.seek(0)
            out, err = streams[1].read(), streams[2].read()
        finally:
            for stream in streams:
                stream.close()
        if process.returncode not in (0, 1):
            last = os.fsdecode(err).strip().splitlines()
            raise Hl7dumpError(f"{hl7dump} --list-files0 ended with status {process.returncode}"
                               + (f": {last[-1]}" if last else ""))
        files = list(dict.fromkeys(os.fsdecode(name) for name in out.split(b"\0")[:-1]))
        broken: list[tuple[str, str]] = []
        notes: list[str] = []
        for line in os.fsdecode(err).splitlines():
            unlisted = _UNLISTABLE.match(line)
            if unlisted:
                broken.append((unlisted.group(1), unlisted.group(2)))
            elif line:
                notes.append(line)
        return Listing(files, broken, notes)
    return result


def list_inputs(hl7dump: str,
                inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> Listing:
    """The Listing of inputs (see start_listing), waited for."""
    return start_listing(hl7dump, inputs)()


def batches(files: Sequence[str], files_per_task: int, bytes_per_task: int | None = None,
            sizes: Sequence[int] | None = None) -> list[list[str]]:
    """files cut into consecutive batches of at most files_per_task files
    and, when bytes_per_task is given, of at most about that many bytes (a
    batch is closed once it holds that many; a larger file is a batch alone)."""
    if files_per_task < 1:
        raise ValueError("files_per_task must be at least 1")
    if bytes_per_task is not None and bytes_per_task < 1:
        raise ValueError("bytes_per_task must be at least 1")
    result: list[list[str]] = []
    current: list[str] = []
    held = 0
    for i, path in enumerate(files):
        size = sizes[i] if sizes is not None else 0
        if current and bytes_per_task is not None and held + size > bytes_per_task:
            result.append(current)
            current, held = [], 0
        current.append(path)
        held += size
        if len(current) >= files_per_task:
            result.append(current)
            current, held = [], 0
    if current:
        result.append(current)
    return result


def balanced_batches(files: Sequence[str], sizes: Sequence[int], parts: int,
                     files_per_task: int) -> list[list[str]]:
    """files cut, in order, into about parts batches of about equal bytes
    (each file goes to the share its middle byte falls in, so a large file
    does not pull its neighbours along); a share of more than
    files_per_task files is cut into as few batches of equal counts as
    keep within it (no small remainder)."""
    if parts < 1 or files_per_task < 1:
        raise ValueError("parts and files_per_task must be at least 1")
    weights = sizes if any(sizes) else [1] * len(files)
    ends = list(itertools.accumulate(weights))
    share = (ends[-1] if ends else 0) / parts
    # Twice each file's middle byte: where it starts plus where it ends.
    middles = list(map(operator.add, ends, [0, *ends[:-1]]))
    bounds = [0, *(bisect.bisect_left(middles, 2 * k * share) for k in range(1, parts)),
              len(files)]
    result: list[list[str]] = []
    for start, stop in zip(bounds, bounds[1:]):
        count = stop - start
        if count <= 0:
            continue
        pieces = -(-count // files_per_task)
        small, more = divmod(count, pieces)
        for piece in range(pieces):
            length = small + (piece < more)
            result.append(list(files[start:start + length]))
            start += length
    return result


# ---- One hl7dump process --------------------------------------------------------------


def _parent_death_signal() -> tuple[list[str], Callable[[], None] | None]:
    """How hl7dump is started so that the kernel kills it when the worker
    thread that started it dies (a worker killed with SIGKILL cannot kill
    its children itself): through util-linux's setpriv, which sets the
    signal and executes hl7dump in the same process; else a preexec
    function (which makes every start a full fork of the worker); neither where the system has no such signal."""
    if not os.path.exists("/proc/self/stat"):
        return [], None
    setpriv = shutil.which("setpriv")
    if setpriv is not None:
        return [setpriv, "--pdeathsig", "KILL", "--"], None
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return [], None
    pr_set_pdeathsig = 1
    kill = int(signal.SIGKILL)

    def preexec() -> None:
        prctl(pr_set_pdeathsig, kill, 0, 0, 0)
    return [], preexec


_LAUNCHER, _PREEXEC = _parent_death_signal()


def _cpu_ticks(pid: int) -> int | None:
    """User plus system CPU ticks of process pid, or None when not known."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def _stop(process: subprocess.Popen) -> None:
    """Ends hl7dump's process group: SIGTERM first (it removes its temporary
    output file), SIGKILL when it does not end within two seconds."""
    for sig, wait in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 10.0)):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


class _Run:
    """What one hl7dump process left: its exit status (negative: killed by
    that signal), each file's outcome by index, its standard error, and
    why it was stopped here (None when it ended by itself)."""

    def __init__(self, returncode: int, outcomes: dict[int, tuple[str, str | None]],
                 stderr: bytes, stopped: str | None) -> None:
        self.returncode = returncode
        self.outcomes = outcomes
        self.stderr = stderr
        self.stopped = stopped

    def last_words(self) -> str:
        lines = [line for line in self.stderr.splitlines() if line.strip()]
        return os.fsdecode(lines[-1]).strip() if lines else ""

    def describe(self) -> str:
        if self.stopped is not None:
            return self.stopped
        if self.returncode < 0:
            try:
                how = "hl7dump was killed by " + signal.Signals(-self.returncode).name
            except ValueError:
                how = f"hl7dump was killed by signal {-self.returncode}"
        else:
            how = f"hl7dump exited with status {self.returncode}"
        last = self.last_words()
        return f"{how}: {last}" if last else how


def _stall_limit(timeout: int) -> float:
    """Seconds hl7dump may go without reporting a file and without using
    the processor before it is taken to be stuck: far longer than its own
    per-file timeout, which ends any file that gives no byte."""
    return 3.0 * timeout + 10.0


def _output_pipe() -> tuple[int, int]:
    """A pipe for hl7dump's output, as large as the system grants up to
    _PIPE_BLOCK, so that each of hl7dump's writes is one read here."""
    read_end, write_end = os.pipe()
    set_size = getattr(fcntl, "F_SETPIPE_SZ", None) if fcntl is not None else None
    if set_size is not None:
        with contextlib.suppress(OSError):
            fcntl.fcntl(write_end, set_size, _PIPE_BLOCK)
    return read_end, write_end


def _run_once(program: str, args: Sequence[str], paths: Sequence[str], output: str | None,
              jobs: int, timeout: int, cancelled: Callable[[], bool] | None,
              stdout: int | None, into: Sink | None) -> _Run:
    listing = b"".join(os.fsencode(p) + b"\0" for p in paths)
    with tempfile.TemporaryFile() as names, tempfile.TemporaryFile() as errors, \
            tempfile.TemporaryFile() as report:
        names.write(listing)
        names.seek(0)
        command = [*_LAUNCHER, program, *args, f"--jobs={jobs}", f"--timeout={timeout}",
                   f"--report=/dev/fd/{report.fileno()}", "--files0-from=-"]
        if output is not None:
            command.append("--output=" + output)
        pipe = write_end = None
        if into is not None:
            pipe, write_end = _output_pipe()
            stdout = write_end
        try:
            try:
                process = subprocess.Popen(
                    command, stdin=names, stdout=subprocess.DEVNULL if stdout is None else stdout,
                    stderr=errors, pass_fds=(report.fileno(),), start_new_session=True,
                    preexec_fn=_PREEXEC)
            except OSError as error:
                raise Hl7dumpError(f"cannot run {program}: {error.strerror or error}") from error
            finally:
                if write_end is not None:
                    os.close(write_end)  # hl7dump alone holds it: its end is the pipe's end
            stopped = _follow(process, report.fileno(), timeout, cancelled, pipe, into)
        finally:
            if pipe is not None:
                os.close(pipe)
        returncode = process.wait()
        report.seek(0)
        outcomes = _read_report(report.read())
        errors.seek(0)
        return _Run(returncode, outcomes, errors.read(), stopped)


def _exit_notice(process: subprocess.Popen) -> int | None:
    """A file descriptor that becomes readable when process ends (Linux's
    pidfd), or None where there is none."""
    try:
        return os.pidfd_open(process.pid)
    except (AttributeError, OSError):
        return None


def _follow(process: subprocess.Popen, report: int, timeout: int,
            cancelled: Callable[[], bool] | None, pipe: int | None = None,
            into: Sink | None = None) -> str | None:
    """Waits for hl7dump to end, looking every half second whether the task
    was cancelled (then hl7dump is stopped) and whether hl7dump still makes
    progress: its report grows or it uses the processor. Returns why it
    was stopped, None when it ended by itself. The report goes into a file,
    read once at the end: as a pipe, this side woke for every file. With
    pipe, hl7dump's output is read from it as it comes and handed to into,
    block by block through one buffer, up to its end."""
    limit = _stall_limit(timeout)
    last_progress = looked = time.monotonic()
    ticks = _cpu_ticks(process.pid)
    size = 0
    exited = _exit_notice(process)
    block = bytearray(_PIPE_BLOCK) if pipe is not None else None
    view = memoryview(block) if block is not None else None
    try:
        while True:
            waits = [w for w in (pipe, exited) if w is not None]
            if waits:
                ready = select.select(waits, [], [], 0.5)[0]
                if pipe is not None and pipe in ready:
                    got = os.readv(pipe, [block])  # type: ignore[list-item]
                    if not got:
                        pipe = None  # the output's end
                        continue
                    into.write(view[:got])  # type: ignore[index, union-attr]
                    last_progress = time.monotonic()
                    if last_progress - looked < 0.5:
                        continue
                elif exited is not None and exited in ready:
                    return None  # (what it wrote is all read: the pipe had nothing)
            else:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(timeout=0.5)
                    return None
            looked = time.monotonic()
            if cancelled is not None and cancelled():
                _stop(process)
                raise Cancelled("the task was cancelled")
            now_ticks = _cpu_ticks(process.pid)
            now_size = os.fstat(report).st_size
            now = time.monotonic()
            if (now_ticks is not None and now_ticks != ticks) or now_size != size:
                ticks, size = now_ticks, now_size
                last_progress = now
            elif now - last_progress > limit:
                _stop(process)
                return f"timed out: hl7dump made no progress for {limit:.0f} s and was stopped"
    except BaseException:
        _stop(process)
        raise
    finally:
        if exited is not None:
            os.close(exited)


def _read_report(data: bytes) -> dict[int, tuple[str, str | None]]:
    """Each file's (status, message) by its index, from the report's JSON
    lines; a line that is not a report line is left out (the run is then
    judged by what is missing)."""
    try:
        records = json.loads(b"[" + data.rstrip(b"\n").replace(b"\n", b",") + b"]")
    except ValueError:  # a line cut short or not JSON: line by line
        records = []
        for line in data.splitlines():
            with contextlib.suppress(ValueError):
                records.append(json.loads(line))
    outcomes: dict[int, tuple[str, str | None]] = {}
    for record in records:
        try:
            index = int(record["index"])
            status = record["status"]
        except (KeyError, TypeError, ValueError):
            continue
        if status not in DONE_STATUSES:
            status = FAILED
        message = record.get("message") if status != OK else None
        message = message if isinstance(message, str) or message is None else str(message)
        if status == FAILED and machine_fault(message):
            status = PENDING
        outcomes[index] = (status, message)
    return outcomes


def run_batch(hl7dump: str, args: Sequence[str], paths: Sequence[str], *,
              output: str | None = None, jobs: int = 1, timeout: int = DEFAULT_TIMEOUT,
              cancelled: Callable[[], bool] | None = None,
              stdout: int | None = None, into: Sink | None = None) -> list[Outcome]:
    """Runs hl7dump over paths, its JSON into output (written atomically by
    hl7dump) or, without output, into the Sink into (read from a pipe while
    hl7dump runs; restarted when hl7dump is run again) or onto the file
    descriptor stdout (a file, emptied when hl7dump is run again).

    Returns the Outcome of every path, in order. Raises Hl7dumpError when
    hl7dump cannot judge the files at all (exit status 2 or another it does
    not give), OutputError when it could not write the output (exit status
    3; nothing was renamed into place), Cancelled when cancelled() turned
    true while it ran, TransientError for a fault of the machine: hl7dump
    ran out of memory (status 4), was killed by a signal that is no crash,
    or made no progress and was stopped.
    """
    paths = list(paths)
    remaining = list(range(len(paths)))
    alone: dict[int, Outcome] = {}
    first = True
    while True:
        if not first and output is None:
            # What the run before wrote goes: the next one writes it all.
            if into is not None:
                into.restart()
            elif stdout is not None:
                os.lseek(stdout, 0, os.SEEK_SET)
                os.ftruncate(stdout, 0)
        first = False
        if not remaining:
            if output is not None:
                write_whole(output, b"")
            return [alone[i] for i in range(len(paths))]
        subset = [paths[i] for i in remaining]
        try:
            run = _run_once(hl7dump, args, subset, output, jobs, timeout, cancelled, stdout,
                            into)
        except OSError as error:  # the temporary files of the names and the report
            raise TransientError(f"temporary files in {tempfile.gettempdir()}: "
                                 f"{error.strerror or error}") from None
        if run.stopped is None and run.returncode in (0, 1):
            if len(run.outcomes) != len(subset) or set(run.outcomes) != set(range(len(subset))):
                raise Hl7dumpError(f"hl7dump reported {len(run.outcomes)} of {len(subset)} "
                                   f"files ({run.describe()})")
            for position, i in enumerate(remaining):
                status, message = run.outcomes[position]
                alone[i] = Outcome(paths[i], status, message)
            return [alone[i] for i in range(len(paths))]
        if run.stopped is None and run.returncode == 3:
            raise OutputError(run.last_words() or f"{output}: could not be written")
        if run.stopped is None and run.returncode == _EXIT_OUT_OF_MEMORY:
            raise TransientError(run.describe())
        if run.stopped is None and run.returncode >= 0:
            raise Hl7dumpError(run.describe())
        if run.stopped is not None or -run.returncode not in _CRASHES:
            raise TransientError(run.describe())
        # Crashed. With one job the first file without an outcome is the
        # one being read.
        if jobs > 1:
            jobs = 1
            continue
        unreported = [position for position in range(len(subset))
                      if position not in run.outcomes]
        if not unreported:
            raise Hl7dumpError(run.describe())
        culprit = remaining.pop(unreported[0])
        alone[culprit] = Outcome(paths[culprit], FAILED, run.describe())
