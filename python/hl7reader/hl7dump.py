"""Running hl7dump over one batch of files and telling which file came out how.

Standard library only: this is the part every Dask task runs. One batch is
one hl7dump process:

    hl7dump --format=json [OPTIONS] --jobs=N --timeout=S --files0-from=- \\
            --report=/dev/fd/K [--output=PARTITION]

The names go in on standard input, NUL-separated, so any legal file name
works (a newline, bytes that are not UTF-8). With --output hl7dump writes the
partition itself, atomically, and the Python side never touches the JSON.
Each file's outcome is one JSON line of the report, a temporary file read
when hl7dump has ended, paired with the file by its index; hl7dump's
standard error is read only to say why a whole run went wrong.

A run that ends abnormally (hl7dump killed by a signal, or killed here
because it stopped making progress) is run again with one job, so that the
first file without an outcome is the one that was being read: that file
fails alone, with the reason, and the batch is run again without it. Each
such round removes one file, so nothing is retried for ever.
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
from typing import Any, Callable, Iterable, NamedTuple, Sequence

# Files per hl7dump process at most: enough that starting the process and the
# task (about 10 ms with the partition's flush) is small against reading the
# files; the bytes per task usually decide first (see convert).
DEFAULT_FILES_PER_TASK = 5000
# Seconds a file may give no byte before it fails with "timed out" (a FIFO
# with no writer, a stalled mount). Regular files never wait.
DEFAULT_TIMEOUT = 60

OK = "ok"
FAILED = "failed"
NO_HL7 = "no-hl7"
DONE_STATUSES = (OK, FAILED, NO_HL7)


class Hl7dumpError(RuntimeError):
    """hl7dump could not do its work at all (not found, the module did not
    load, a usage error): no file of the batch can be judged."""


class OutputError(RuntimeError):
    """The output could not be written (a full disk, an I/O error); the
    message names the path and the cause. Running again finishes the work."""


class Cancelled(RuntimeError):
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


class Outcome(NamedTuple):
    """One file's outcome: status is "ok", "no-hl7" or "failed"; message is
    hl7dump's cause text for the last two, else None."""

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


def _walk(directory: str, found: list[str], broken: list[tuple[str, str]],
          sizes: dict[str, int] | None) -> None:
    """Every regular file below directory, and every symbolic link to one,
    leaving out names that begin with a dot and not following symbolic links
    to directories: the files hl7dump itself reads for a directory. With
    sizes, the size of each regular file is recorded there on the way (the
    one system call per file that the listing makes)."""
    try:
        with os.scandir(directory) as listing:
            entries = list(listing)
    except OSError as error:
        broken.append((directory, "cannot read directory: " + (error.strerror or str(error))))
        return
    for entry in entries:
        if entry.name[0] == ".":
            continue
        try:
            if entry.is_dir(follow_symlinks=False):
                _walk(entry.path, found, broken, sizes)
            elif entry.is_symlink():
                if entry.is_file():
                    found.append(entry.path)
                    if sizes is not None:
                        sizes[entry.path] = entry.stat().st_size
            else:
                # Regular files, and FIFOs or devices that sit in the tree:
                # hl7dump reads them with a timeout, and the manifest says so.
                found.append(entry.path)
                if sizes is not None and entry.is_file(follow_symlinks=False):
                    sizes[entry.path] = entry.stat(follow_symlinks=False).st_size
        except OSError:
            continue


# A character that stands for a byte that was not UTF-8 (os.fsdecode's
# surrogate escapes): only names holding one sort otherwise as text than as
# bytes (UTF-8 keeps the order of the characters it encodes).
_ESCAPED_BYTE = re.compile("[\udc80-\udcff]")


def _expand_directory(directory: str, files: list[str], broken: list[tuple[str, str]],
                      sizes: dict[str, int] | None) -> None:
    found: list[str] = []
    _walk(directory, found, broken, sizes)
    if _ESCAPED_BYTE.search("\0".join(found)):
        found.sort(key=os.fsencode)
    else:
        found.sort()
    files.extend(found)


def expand_inputs(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
                  sizes: dict[str, int] | None = None
                  ) -> tuple[list[str], list[tuple[str, str]]]:
    """The files to convert, in order, and the inputs that cannot be read.

    Each input is a file, a directory (read recursively, in byte-wise sorted
    order of the paths, as hl7dump reads one) or a glob pattern (``**``
    matches any depth). A name that is none of these is kept as a file, so
    that hl7dump reports it missing and the manifest lists it. A file named
    twice is converted once. Relative paths are made absolute.

    Returns (files, broken): broken is a list of (path, message). With
    sizes, the sizes of the files found in directories are recorded there
    (by their absolute paths), which saves looking each up again.
    """
    import glob

    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    # Workers run in other working directories: a relative path is taken
    # from this one, as it is (not resolved, so that it reads as given).
    here = os.getcwd()
    files: list[str] = []
    broken: list[tuple[str, str]] = []
    for item in inputs:
        item = os.fsdecode(item)
        if os.path.isdir(item):
            _expand_directory(os.path.join(here, item), files, broken, sizes)
        elif not os.path.lexists(item) and _GLOB_CHARACTERS & set(item):
            matches = sorted(glob.glob(item, recursive=True), key=os.fsencode)
            for match in matches:
                if os.path.isdir(match):
                    _expand_directory(os.path.join(here, match), files, broken, sizes)
                else:
                    files.append(os.path.join(here, match))
            if not matches:
                files.append(os.path.join(here, item))
        else:
            files.append(os.path.join(here, item))
    return list(dict.fromkeys(files)), broken


class Listing(NamedTuple):
    """Inputs expanded (see expand_inputs): the files in order, the inputs
    that cannot be read as (path, message), and the sizes of the files found
    in directories."""

    files: list[str]
    broken: list[tuple[str, str]]
    sizes: dict[str, int]


def list_inputs(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> Listing:
    """expand_inputs with the sizes."""
    sizes: dict[str, int] = {}
    files, broken = expand_inputs(inputs, sizes)
    return Listing(files, broken, sizes)


def file_size(path: str) -> int:
    """The size of a regular file, 0 for anything else or what cannot be read."""
    try:
        st = os.stat(path)
    except OSError:
        return 0
    import stat
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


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
    function (which makes every start a full fork of the worker, about 20 ms
    more); neither where the system has no such signal."""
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


def _run_once(program: str, args: Sequence[str], paths: Sequence[str], output: str | None,
              jobs: int, timeout: int, cancelled: Callable[[], bool] | None,
              stdout: int | None) -> _Run:
    listing = b"".join(os.fsencode(p) + b"\0" for p in paths)
    with tempfile.TemporaryFile() as names, tempfile.TemporaryFile() as errors, \
            tempfile.TemporaryFile() as report:
        names.write(listing)
        names.seek(0)
        command = [*_LAUNCHER, program, *args, f"--jobs={jobs}", f"--timeout={timeout}",
                   f"--report=/dev/fd/{report.fileno()}", "--files0-from=-"]
        if output is not None:
            command.append("--output=" + output)
        try:
            process = subprocess.Popen(
                command, stdin=names, stdout=subprocess.DEVNULL if stdout is None else stdout,
                stderr=errors, pass_fds=(report.fileno(),), start_new_session=True,
                preexec_fn=_PREEXEC)
        except OSError as error:
            raise Hl7dumpError(f"cannot run {program}: {error.strerror or error}") from error
        stopped = _follow(process, report.fileno(), timeout, cancelled)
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
            cancelled: Callable[[], bool] | None) -> str | None:
    """Waits for hl7dump to end, looking every half second whether the task
    was cancelled (then hl7dump is stopped) and whether hl7dump still makes
    progress: its report grows or it uses the processor. Returns why it
    was stopped, None when it ended by itself. The report goes into a file,
    read once at the end: as a pipe, this side woke for every file."""
    limit = _stall_limit(timeout)
    last_progress = time.monotonic()
    ticks = _cpu_ticks(process.pid)
    size = 0
    exited = _exit_notice(process)
    try:
        while True:
            if exited is not None:
                if select.select([exited], [], [], 0.5)[0]:
                    return None
            else:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(timeout=0.5)
                    return None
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
        outcomes[index] = (status, message if isinstance(message, str) or message is None
                           else str(message))
    return outcomes


def _write_empty(output: str) -> None:
    """An empty partition, written whole: a batch whose every file failed
    alone holds nothing, and still exists so that it counts as done."""
    folder, name = os.path.split(output)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder or ".")
    try:
        os.fsync(fd)
        os.close(fd)
        os.replace(temporary, output)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


def run_batch(hl7dump: str, args: Sequence[str], paths: Sequence[str], *,
              output: str | None = None, jobs: int = 1, timeout: int = DEFAULT_TIMEOUT,
              cancelled: Callable[[], bool] | None = None,
              stdout: int | None = None) -> list[Outcome]:
    """Runs hl7dump over paths, its JSON into output (written atomically by
    hl7dump) or, without output, onto the file descriptor stdout.

    Returns the Outcome of every path, in order. Raises Hl7dumpError when
    hl7dump cannot judge the files at all (exit status 2 or another it does
    not give), OutputError when it could not write the output (exit status
    3; nothing was renamed into place), Cancelled when cancelled() turned
    true while it ran.
    """
    paths = list(paths)
    remaining = list(range(len(paths)))
    alone: dict[int, Outcome] = {}
    while True:
        if not remaining:
            if output is not None:
                try:
                    _write_empty(output)
                except OSError as error:
                    raise OutputError(f"{output}: {error.strerror or error}") from None
            return [alone[i] for i in range(len(paths))]
        subset = [paths[i] for i in remaining]
        run = _run_once(hl7dump, args, subset, output, jobs, timeout, cancelled, stdout)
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
        if run.stopped is None and run.returncode >= 0:
            raise Hl7dumpError(run.describe())
        # Killed by a signal, or stopped for making no progress. With one
        # job the first file without an outcome is the one being read.
        if jobs > 1:
            jobs = 1
            continue
        unreported = [position for position in range(len(subset))
                      if position not in run.outcomes]
        if not unreported:
            raise Hl7dumpError(run.describe())
        culprit = remaining.pop(unreported[0])
        alone[culprit] = Outcome(paths[culprit], FAILED, run.describe())
        if output is None and stdout is not None:
            os.lseek(stdout, 0, os.SEEK_SET)
            os.ftruncate(stdout, 0)
