"""Running hl7dump over a batch of files and telling which file came out how.

Standard library only: this is the part every Dask task runs. One batch is
one hl7dump process:

    hl7dump --format json [OPTIONS] -- FILE...

hl7dump prints one JSON line per file it read, in input order, and one line
``hl7dump: FILE: MESSAGE`` on standard error per file that failed, also in
input order; every file gets exactly one of the two. The lines on standard
output are handed on as they come (to a partition file, or to json.loads),
so a batch never has to fit in memory twice.

A batch whose hl7dump process dies (a signal, an unexpected exit status, or
output that does not account for every file) is read again one file per
process, so that the file that brings hl7dump down is failed alone, with the
reason, and the rest of its batch is still converted. A file is tried at most
twice; nothing is retried forever.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile

# Files per hl7dump process: enough that starting the process and the task
# (a few milliseconds) is small against reading the files, few enough that a
# task lost with its worker costs little and the partitions stay a few MB.
DEFAULT_FILES_PER_TASK = 500

OK = "ok"
FAILED = "failed"

_JSON_FILE_PREFIX = b'{"file":'
_JSON_BYTES_MEMBER = b'","bytes":'
_STDERR_PREFIX = b"hl7dump: "
_DECODER = json.JSONDecoder()


class Hl7dumpError(RuntimeError):
    """hl7dump could not do its work at all (not found, the module did not
    load, a usage error): no file of the batch can be judged."""


class DocumentError(RuntimeError):
    """A file that hl7dump failed, raised where failures are not wanted."""

    def __init__(self, path, message):
        super().__init__(f"{path}: {message}")
        self.path = path
        self.message = message

    def __reduce__(self):  # raised on a worker, re-raised on the client
        return DocumentError, (self.path, self.message)


def find_hl7dump(hl7dump=None):
    """The hl7dump executable to run: the one given, else $HL7DUMP, else the
    first on PATH. Returns an absolute path, so that every worker runs the
    same program whatever its working directory."""
    candidate = hl7dump or os.environ.get("HL7DUMP") or "hl7dump"
    found = shutil.which(candidate)
    if found is None:
        where = "given" if (hl7dump or os.environ.get("HL7DUMP")) else "on PATH"
        raise Hl7dumpError(f"hl7dump not found ({where}: {candidate}); "
                           "build it (cmake --build --preset default) or pass its path")
    return os.path.abspath(found)


def hl7dump_arguments(properties=False, charset=False, module=None, chunk_size=None):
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


# ---- Inputs ---------------------------------------------------------------------------

_GLOB_CHARACTERS = frozenset("*?[")


def _walk(directory, found, broken):
    """Every regular file below directory, and every symbolic link to one,
    leaving out names that begin with a dot and not following symbolic links
    to directories: the files hl7dump itself reads for a directory."""
    try:
        entries = list(os.scandir(directory))
    except OSError as error:
        broken.append((directory, "cannot read directory: " + (error.strerror or str(error))))
        return
    for entry in entries:
        if entry.name.startswith("."):
            continue
        try:
            if entry.is_symlink():
                if entry.is_file():
                    found.append(entry.path)
            elif entry.is_dir():
                _walk(entry.path, found, broken)
            elif entry.is_file():
                found.append(entry.path)
        except OSError:
            continue


def expand_inputs(inputs):
    """The files to convert, in order, and the inputs that cannot be read.

    Each input is a file, a directory (read recursively, in byte-wise sorted
    order of the paths, as hl7dump reads one) or a glob pattern (``**``
    matches any depth). A name that is none of these is kept as a file, so
    that hl7dump reports it missing and the manifest lists it. A file named
    twice is converted once. Relative paths are made absolute.

    Returns (files, broken): broken is a list of (path, message).
    """
    import glob

    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    files, broken = [], []
    for item in inputs:
        item = os.fsdecode(item)
        if os.path.isdir(item):
            found = []
            _walk(item, found, broken)
            found.sort(key=os.fsencode)
            files.extend(found)
        elif not os.path.lexists(item) and _GLOB_CHARACTERS & set(item):
            matches = sorted(glob.glob(item, recursive=True), key=os.fsencode)
            for match in matches:
                if os.path.isdir(match):
                    found = []
                    _walk(match, found, broken)
                    found.sort(key=os.fsencode)
                    files.extend(found)
                else:
                    files.append(match)
            if not matches:
                files.append(item)
        else:
            files.append(item)
    # Workers run in other working directories: a relative path is taken
    # from this one, as it is (not resolved, so that it reads as given).
    here = os.getcwd()
    seen = set()
    unique = []
    for path in files:
        path = os.path.join(here, path)
        if path not in seen:
            seen.add(path)
            unique.append(path)
    broken = [(os.path.join(here, path), message) for path, message in broken]
    return unique, broken


def batches(files, files_per_task):
    """files cut into consecutive lists of files_per_task (the last may be shorter)."""
    if files_per_task < 1:
        raise ValueError("files_per_task must be at least 1")
    return [files[i:i + files_per_task] for i in range(0, len(files), files_per_task)]


# ---- One batch ------------------------------------------------------------------------


def _operand(path):
    """path as an hl7dump operand: '-' alone would mean standard input."""
    return os.path.join(".", path) if path == "-" else path


def _file_name(line):
    """The "file" member at the start of one line of hl7dump's JSON, or None."""
    if not line.startswith(_JSON_FILE_PREFIX):
        return None
    # The name ends before ',"bytes":'; only that much is decoded, not the
    # whole document (a quote inside the name is escaped, so the first match
    # is the end unless the name holds that text; then all is decoded).
    start = len(_JSON_FILE_PREFIX)
    end = line.find(_JSON_BYTES_MEMBER, start)
    for text in ((line[start:end + 1] if end > 0 else b""), line[start:]):
        try:
            name, _ = _DECODER.raw_decode(text.decode("utf-8", "replace"))
            return name if isinstance(name, str) else None
        except ValueError:
            continue
    return None


def _utf8_clean(path):
    try:
        path.encode("utf-8")
        return True
    except UnicodeEncodeError:  # a name that is not UTF-8, held with surrogate escapes
        return False


class _Run:
    """What one hl7dump process left: exit status, the file names of its
    output lines in order, its standard error lines, and whether the last
    output line was whole."""

    def __init__(self, returncode, names, stderr, complete):
        self.returncode = returncode
        self.names = names
        self.stderr = stderr
        self.complete = complete

    def describe(self):
        if self.returncode < 0:
            try:
                how = "was killed by " + signal.Signals(-self.returncode).name
            except ValueError:
                how = f"was killed by signal {-self.returncode}"
        else:
            how = f"exited with status {self.returncode}"
        last = [line for line in self.stderr if line.strip()][-1:]
        if last:
            how += ": " + os.fsdecode(last[0].rstrip(b"\r\n"))
        return "hl7dump " + how


def _run_once(hl7dump, args, paths, write):
    operands = [os.fsencode(_operand(p)) for p in paths]
    with tempfile.TemporaryFile() as errors:
        try:
            process = subprocess.Popen([hl7dump] + list(args) + ["--"] + operands,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=errors)
        except OSError as error:
            raise Hl7dumpError(f"cannot run {hl7dump}: {error.strerror or error}") from error
        names = []
        complete = True
        try:
            with process.stdout:
                for line in process.stdout:
                    complete = line.endswith(b"\n")
                    names.append(_file_name(line))
                    write(line)
        except BaseException:  # the output could not be written (a full disk)
            process.kill()
            process.wait()
            raise
        returncode = process.wait()
        errors.seek(0)
        stderr = errors.read().splitlines(keepends=True)
    return _Run(returncode, names, stderr, complete)


def _reconcile(paths, run):
    """Matches the output lines and the failure lines of a normal run to the
    files, in order. Returns [(path, status, message)], or None when the run
    does not account for every file exactly once."""
    if run.returncode not in (0, 1) or not run.complete:
        return None
    # A document without HL7 is named on stderr but read: not a failure.
    notes = [line for line in run.stderr if line.rstrip(b"\r\n").endswith(b": no HL7 segment")]
    failures = [line for line in run.stderr
                if line.startswith(_STDERR_PREFIX) and line not in notes]
    if len(failures) + len(notes) != len(run.stderr):
        return None  # a line about something other than a file: the module did not load
    results = []
    out = err = 0
    for path in paths:
        prefix = _STDERR_PREFIX + os.fsencode(_operand(path)) + b": "
        shown = _operand(path)
        next_out = run.names[out] if out < len(run.names) else None
        named_here = next_out is not None and (next_out == shown or not _utf8_clean(shown))
        if err < len(failures) and failures[err].startswith(prefix) and next_out != shown:
            message = failures[err][len(prefix):].rstrip(b"\r\n")
            results.append((path, FAILED, os.fsdecode(message)))
            err += 1
        elif named_here:
            results.append((path, OK, None))
            out += 1
        else:
            return None
    if out != len(run.names) or err != len(failures):
        return None
    if (run.returncode == 1) != (err > 0):
        return None
    return results


class LineSink:
    """Where a batch's output lines go: write(line) for each, and reset()
    when a batch is read again and what was written must be dropped."""

    def __init__(self):
        self.lines = []

    def write(self, line):
        self.lines.append(line)

    def reset(self):
        self.lines.clear()


def run_batch(hl7dump, args, paths, sink):
    """Runs hl7dump over paths and writes its output lines to sink.

    Returns [(path, status, message)] for every path in order: status is
    "ok", or "failed" with hl7dump's message. Raises Hl7dumpError when
    hl7dump cannot judge the files at all.
    """
    paths = list(paths)
    if not paths:
        return []
    run = _run_once(hl7dump, args, paths, sink.write)
    if run.returncode == 2:
        raise Hl7dumpError(run.describe())
    results = _reconcile(paths, run)
    if results is not None:
        return results
    if len(paths) == 1:
        return [_lone_failure(paths[0], run)]

    # Something broke hl7dump part-way: read each file on its own.
    sink.reset()
    results = []
    for path in paths:
        lone = []
        run = _run_once(hl7dump, args, [path], lone.append)
        result = _reconcile([path], run)
        if result is None:
            result = [_lone_failure(path, run)]
        elif result[0][1] == OK:
            for line in lone:
                sink.write(line)
        results.extend(result)
    return results


def _lone_failure(path, run):
    """The result for one file read alone whose hl7dump did not end
    normally. A crash is that file's failure; anything else (the module
    did not load, a wrong hl7dump) would fail every file, and is raised."""
    if run.returncode < 0:
        return (path, FAILED, run.describe())
    raise Hl7dumpError(run.describe())

