"""hl7reader-convert (also python3 -m hl7reader): convert HL7 files to JSON
Lines partitions on a Dask cluster.

    hl7reader-convert [OPTION]... INPUT... OUTPUT_DIR

Exit status: 0 every file converted (files without HL7 included); 1
finished, some files failed for good (each named on standard error); 2 usage
or setup error; 3 not finished (interrupted, an output that could not be
written, a task that died): run the same command again.
"""

from __future__ import annotations

import argparse
import contextlib
import marshal
import os
import signal
import sys
import threading
from typing import Any, Sequence

from .atomic import OutputError, TransientError
from .conversion import ConversionError, convert, older_objects_spared, worker_bound
from .hl7dump import (DEFAULT_FILES_PER_TASK, DEFAULT_TIMEOUT, Hl7dumpError, find_hl7dump,
                      list_inputs, printable)
from .plan import Survey

PROGRAM = "hl7reader-convert"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_UNFINISHED = 0, 1, 2, 3
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a whole number above 0: {text!r}")
    return value


def _size(text: str) -> int:
    """A byte count: a whole number, optionally followed by K, M or G (powers of 1024)."""
    unit = text[-1:].upper() if text[-1:].upper() in _SIZE_UNITS else ""
    number = text[:-1] if unit else text
    return _positive(number) * _SIZE_UNITS[unit]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Convert HL7 v2 files to JSON Lines partitions (hl7dump --format json) on "
                    "a Dask cluster, one task and one hl7dump process per batch of files, with "
                    "a manifest of every file. Running it again over the same OUTPUT_DIR "
                    "leaves complete partitions untouched, puts new files into new partitions "
                    "and redoes only what is not done. The data is the reader module's "
                    "rendering: only the segments it renders, fields cut at 250 bytes, escape "
                    "sequences dropped, components joined with spaces "
                    "(docs/host-integration.md).",
        epilog="Exit status: 0 every file converted (files without HL7 segments included); "
               "1 finished, some files failed for good (listed on standard error and in "
               "OUTPUT_DIR/manifest.jsonl); 2 usage or setup error; 3 not finished "
               "(interrupted, an output that could not be written, a task that died): run "
               "the same command again.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="files, directories (read recursively) or glob patterns")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR")
    parser.add_argument("--scheduler", default="local", metavar="ADDRESS|local[:N]",
                        help="a Dask scheduler's address, or local[:N] for N worker processes "
                             "on this machine (default: local, one worker per core)")
    parser.add_argument("--files-per-task", type=_positive, default=DEFAULT_FILES_PER_TASK,
                        metavar="N", help="new files per task and partition at most (default "
                                          f"{DEFAULT_FILES_PER_TASK})")
    parser.add_argument("--bytes-per-task", type=_size, default=None, metavar="SIZE",
                        help="bytes of new files per task at most, e.g. 64M (default: four "
                             "tasks per worker thread, 1M to 256M)")
    parser.add_argument("--timeout", type=_positive, default=DEFAULT_TIMEOUT, metavar="SECONDS",
                        help="a file that gives no byte for SECONDS fails alone with "
                             "\"timed out\" (a FIFO, a stalled mount; default "
                             f"{DEFAULT_TIMEOUT}); a worker silent for 2 x SECONDS + 5 s is "
                             f"taken to be hung ({worker_bound(DEFAULT_TIMEOUT):.0f} s by "
                             "default): its tasks go to the other workers, and with none "
                             "left the run ends with status 3")
    parser.add_argument("--retry-failed", action="store_true",
                        help="write again the partitions that hold a file that failed "
                             "(after a missing mount or a module fix)")
    parser.add_argument("--verify", action="store_true",
                        help="read every partition that is kept and compare its SHA-256 with "
                             "the manifest's (every run compares their size, time and inode)")
    parser.add_argument("--gzip", action="store_true",
                        help="write gzip-compressed partitions (part-NNNNN.jsonl.gz)")
    parser.add_argument("-p", "--properties", action="store_true",
                        help="only the document properties (hl7dump --properties)")
    parser.add_argument("-c", "--charset", action="store_true",
                        help="only the character set (hl7dump --charset; with -p: both)")
    parser.add_argument("--hl7dump", metavar="PATH",
                        help="the hl7dump to run (default: $HL7DUMP, else hl7dump on PATH); "
                             "every worker must have it at this path")
    parser.add_argument("-m", "--module", metavar="PATH",
                        help="the reader module hl7dump loads (hl7dump --module)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (there is none unless standard output is a "
                             "terminal)")
    return parser


def dask_missing_hint(error: ImportError) -> str:
    """What to do when Dask cannot be imported, for the interpreter that runs."""
    python = sys.executable or "python3"
    in_venv = sys.prefix != getattr(sys, "base_prefix", sys.prefix)
    debian = os.path.realpath(python).startswith("/usr/bin/")
    if debian and not in_venv:
        how = "apt-get install python3-distributed python3-pandas"
    elif in_venv:
        how = (f"{python} -m pip install distributed pandas, or make the environment with "
               "python3 -m venv --system-site-packages over a Python that has Dask")
    else:
        how = f"{python} -m pip install distributed pandas"
        if os.path.exists("/usr/bin/python3") and not debian:
            how += ("; Debian's python3-distributed serves /usr/bin/python3 only: run the "
                    "command with it (/usr/bin/python3 -m hl7reader), or install into a venv "
                    "made by /usr/bin/python3 -m venv --system-site-packages")
    return f"Dask is not importable by {python} ({error}): {how}"


def _client(scheduler: str) -> tuple[Any, Any]:
    """A distributed Client for --scheduler, and the LocalCluster it made (or None)."""
    from distributed import Client, LocalCluster

    if scheduler == "local" or scheduler.startswith("local:"):
        workers = os.cpu_count() or 1
        if scheduler != "local":
            workers = _positive(scheduler[len("local:"):])
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        return Client(cluster), cluster
    return Client(scheduler, timeout="10s"), None


class _EarlySurvey:
    """The inputs listed by hl7dump and their stat data taken, in a forked
    child, while this process imports Dask and reaches the cluster: a system
    call per file that would otherwise come after. Only where there is fork
    and no thread runs yet; if anything goes wrong, convert lists the inputs
    itself."""

    def __init__(self, program: str, inputs: list[str], output_dir: str) -> None:
        self.pid: int | None = None
        if not hasattr(os, "fork") or threading.active_count() > 1:
            return
        try:
            read_end, write_end = os.pipe()
            pid = os.fork()
        except OSError:
            return
        if pid == 0:
            status = 1
            try:
                os.close(read_end)
                survey = Survey(list_inputs(program, inputs), os.path.abspath(output_dir))
                with os.fdopen(write_end, "wb") as out:
                    out.write(marshal.dumps(survey.parts()))
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        self.pid, self.source = pid, os.fdopen(read_end, "rb")

    @older_objects_spared
    def result(self) -> Survey | None:
        """The survey, or None when the child did not make one (its tens of
        thousands of objects made with Dask's left out of the collector's
        passes, as convert's)."""
        if self.pid is None:
            return None
        try:
            with self.source:
                data = self.source.read()
            _, status = os.waitpid(self.pid, 0)
            self.pid = None
            if status == 0:
                return Survey.restored(marshal.loads(data))
        except (OSError, ValueError, EOFError, TypeError):
            pass
        return None

    def close(self) -> None:
        """Ends the child if its survey was not taken (the run stopped first)."""
        if self.pid is not None:
            self.source.close()
            with contextlib.suppress(OSError):
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            self.pid = None


class _Streams:
    """Standard output and error as this run found them. A stream that was
    closed is opened on /dev/null at once, so that no file opened later
    takes its number (and no child writes into it); the run then refuses to
    start, saying so on the stream that works."""

    def __init__(self) -> None:
        self.closed = []
        for fd, name in ((0, "input"), (1, "output"), (2, "error")):
            try:
                os.fstat(fd)
            except OSError:
                os.open(os.devnull, os.O_RDWR)  # takes the lowest number: fd
                self.closed.append(name)
        self.lost = False  # a message could not be written

    def say(self, message: str) -> None:
        """message on standard error, else on standard output."""
        text = f"{PROGRAM}: {message}\n".encode("utf-8", "surrogateescape")
        for fd, name in ((2, "error"), (1, "output")):
            if name in self.closed:
                continue
            try:
                if os.write(fd, text) == len(text):
                    return
            except OSError:
                pass
        self.lost = True


_streams: _Streams | None = None


def _say(message: str) -> None:
    (_streams or _Streams()).say(message)


def _interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """The command line; returns the exit status."""
    global _streams
    _streams = streams = _Streams()
    if "output" in streams.closed or "error" in streams.closed:
        streams.say(f"standard {' and '.join(n for n in streams.closed if n != 'input')} "
                    "closed: the run's messages would be lost; give it a file or a terminal "
                    "(e.g. 2>convert.log)")
        return EXIT_USAGE
    status = _main(argv)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            streams.lost = True
    if streams.lost:
        # Nothing more can be said; the manifest holds the outcome.
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
            os.dup2(null.fileno(), 2)
        return max(status, EXIT_USAGE) if status != EXIT_UNFINISHED else status
    return status


def _main(argv: Sequence[str] | None) -> int:
    parser = _parser()
    try:
        options = parser.parse_args(argv)
    except SystemExit as done:
        return int(done.code or 0)
    if options.scheduler.startswith("local:"):
        try:
            _positive(options.scheduler[len("local:"):])
        except argparse.ArgumentTypeError:
            parser.error(f"--scheduler: local:N needs a number of workers above 0, "
                         f"not {options.scheduler!r}")
    early: _EarlySurvey | None = None
    try:
        program = find_hl7dump(options.hl7dump)
        early = _EarlySurvey(program, options.inputs, options.output_dir)
        return _run(options, program, early)
    except Hl7dumpError as error:
        # Said after the Dask check: a missing Dask is the first thing to fix.
        unusable: Hl7dumpError = error
    finally:
        if early is not None:
            early.close()
    if _dask_missing():
        return EXIT_USAGE
    _say(str(unusable))
    return EXIT_USAGE


def _dask_missing() -> bool:
    """Whether Dask cannot be imported (and the hint was given)."""
    try:
        import distributed  # noqa: F401
        import pandas  # noqa: F401
    except ImportError as error:
        _say(dask_missing_hint(error))
        return True
    return False


def _run(options: argparse.Namespace, program: str, early: _EarlySurvey) -> int:
    if _dask_missing():
        return EXIT_USAGE

    # SIGTERM and SIGHUP end the run as Ctrl-C does: tasks cancelled, their
    # hl7dump processes stopped, the manifest written whole.
    for sig in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if sig is not None:
            signal.signal(sig, _interrupt)
    progress = not options.no_progress and os.isatty(1)
    cluster = None
    try:
        try:
            client, cluster = _client(options.scheduler)
        except (OSError, TimeoutError) as error:
            _say(f"cannot reach the Dask scheduler at {options.scheduler}: {error}")
            return EXIT_USAGE
        with client:
            survey = early.result()
            if survey is None:
                survey = Survey(list_inputs(program, options.inputs),
                                os.path.abspath(options.output_dir))
            for note in survey.notes:
                _say(note[len("hl7dump: "):] if note.startswith("hl7dump: ") else note)
            report = convert(survey, options.output_dir, client=client,
                             files_per_task=options.files_per_task,
                             bytes_per_task=options.bytes_per_task,
                             compression="gzip" if options.gzip else None,
                             hl7dump=program, timeout=options.timeout, verify=options.verify,
                             progress=progress, retry_failed=options.retry_failed,
                             properties=options.properties, charset=options.charset,
                             module=options.module)
    except OutputError as error:
        _say(f"{error}; nothing is lost: free the space or fix the cause, then run the same "
             "command again")
        return EXIT_UNFINISHED
    except TransientError as error:
        _say(f"{error}; not finished: the same command again converts what is not done")
        return EXIT_UNFINISHED
    except (ConversionError, Hl7dumpError) as error:
        _say(str(error))
        return EXIT_USAGE
    except KeyboardInterrupt:
        _say("interrupted; the same command again finishes the conversion")
        return EXIT_UNFINISHED
    finally:
        if cluster is not None:
            cluster.close()
    for path, message in report.no_hl7_files:
        _say(f"{printable(path)}: {message}")
    for path, message in report.failures:
        _say(f"{printable(path)}: {message}")
    for message in report.errors:
        _say(f"not done: {message}")
    _say(str(report))
    if report.exit_status == EXIT_UNFINISHED:
        _say("not finished: the same command again converts what is not done")
    return report.exit_status


if __name__ == "__main__":
    sys.exit(main())
