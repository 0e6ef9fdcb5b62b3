"""convert: an archive of HL7 files to JSON Lines partitions, one per Dask task.

The output directory holds

    part-00000.jsonl ...    hl7dump's JSON lines for one batch of files each
                            (part-00000.jsonl.gz ... when gzip-compressed)
    manifest.jsonl          one line per file: its partition and status
    conversion.json         the settings the partitions were made with

Each task runs one hl7dump that writes its partition itself, atomically
(temporary file, flushed, renamed), so a partition that exists is complete;
the worker reads only each file's outcome. The manifest is written by the
client only, always whole (a temporary file renamed over it): before the
tasks start, every so often while they end, and at the end.

A file's partition is fixed in the manifest once assigned. Running convert
again over the same directory with the same settings keeps every partition
whose file is there and whose files are all done, untouched; writes again
the partitions that are not; puts files it has not seen before into new
partitions after the last one; and marks files that are no longer among the
inputs "removed" (their objects stay in their partitions).
"""

from __future__ import annotations

import contextlib
import errno
import functools
import gc
import json
import os
import re
import shutil
import tempfile
import threading
import time
import uuid
from json.encoder import encode_basestring_ascii as _quote  # type: ignore[attr-defined]
from typing import Any, BinaryIO, Callable, Iterable, Iterator, Sequence, TypeVar, cast

from .hl7dump import (DEFAULT_FILES_PER_TASK, DEFAULT_TIMEOUT, FAILED, NO_HL7, OK, Cancelled,
                      Hl7dumpError, Listing, Outcome, OutputError, balanced_batches, batches,
                      file_size, find_hl7dump, hl7dump_arguments, list_inputs, run_batch)

PENDING = "pending"
REMOVED = "removed"
MANIFEST = "manifest.jsonl"
SETTINGS = "conversion.json"
LOCK = ".lock"
_SETTINGS_VERSION = 2
_TEMPORARY_SUFFIX = ".tmp"
_PARTITION = re.compile(r"part-(\d+)\.jsonl(\.gz)?\Z")
# New files are cut into this many tasks per worker thread by default.
_TASKS_PER_THREAD = 4
# The manifest is written whole at most this often while tasks end.
_MANIFEST_INTERVAL = 2.0

Record = dict[str, Any]


class ConversionError(RuntimeError):
    """The output directory cannot be used for this conversion."""


def partition_name(index: int, compression: str | None = None) -> str:
    return f"part-{index:05d}.jsonl" + (".gz" if compression == "gzip" else "")


def _partition_index(name: str | None) -> int | None:
    match = _PARTITION.match(name or "")
    return int(match.group(1)) if match else None


# ---- On the workers -------------------------------------------------------------------


def _worker_context() -> tuple[int, Callable[[], bool] | None]:
    """The jobs this task's hl7dump may use: the worker's threads, shared
    among the tasks running on it when this one starts (a worker of four
    threads running one task gives it four; running four, one each). And a
    test of whether the task was cancelled (the client interrupted or gone)."""
    try:
        from distributed import get_worker
        from distributed.worker import thread_state
        worker = get_worker()
        key = thread_state.key
    except (ImportError, ValueError, AttributeError):
        return 1, None
    state = getattr(worker, "state", worker)
    threads = int(getattr(state, "nthreads", 1) or 1)
    try:
        running = sum(1 for task in list(state.tasks.values()) if task.state == "executing")
    except (AttributeError, RuntimeError):
        running = 1
    threads = max(1, threads // max(1, running))

    def cancelled() -> bool:
        task = state.tasks.get(key)
        return task is None or task.state not in ("executing", "long-running")
    return threads, cancelled


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[BinaryIO]:
    """A file to write that replaces path only when the block ends without an
    error: a temporary file beside it, flushed to the disk, renamed over it.
    On any error the temporary file is removed and path keeps what it held;
    an OSError becomes an OutputError naming path and the cause."""
    folder, name = os.path.split(path)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=_TEMPORARY_SUFFIX,
                                         dir=folder or ".")
    except OSError as error:
        raise OutputError(f"{path}: {error.strerror or error}") from None
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise OutputError(f"{path}: {error.strerror or error}") from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


def _gzip_into(plain: str, final: str) -> None:
    """plain compressed into final (temporary file, flushed, renamed);
    plain is removed."""
    import gzip
    try:
        # No name or time in the header: the same input gives the same bytes.
        with _replacing(final) as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=6,
                                                      fileobj=raw, mtime=0) as stream, \
                open(plain, "rb") as source:
            shutil.copyfileobj(source, stream, 1 << 20)
    finally:
        with contextlib.suppress(OSError):
            os.remove(plain)


class TaskOutcomes:
    """What a task sends back: the status and message of each of its files,
    in the batch's order (the client has the paths). One object, so that
    Dask pickles it in one piece: a list that a task returns is serialized
    element by element, a header each, which for 2,500 outcomes takes 50 to
    100 ms between the task's end and its result reaching the client, in
    place of 3 ms."""

    __slots__ = ("statuses", "messages")

    def __init__(self, outcomes: Sequence[Outcome]) -> None:
        self.statuses = [o.status for o in outcomes]
        self.messages = [o.message for o in outcomes]


def write_partition(output_dir: str, name: str, paths: Sequence[str], hl7dump: str,
                    args: Sequence[str], compression: str | None = None,
                    timeout: int = DEFAULT_TIMEOUT) -> TaskOutcomes:
    """One task: hl7dump over paths into output_dir/name, with as many jobs
    as the worker has threads. Returns the outcome of every path."""
    jobs, cancelled = _worker_context()
    final = os.path.join(output_dir, name)
    target = final
    if compression == "gzip":
        target = os.path.join(output_dir, f".{name}.{uuid.uuid4().hex}.plain{_TEMPORARY_SUFFIX}")
    try:
        outcomes = run_batch(hl7dump, args, paths, output=target, jobs=jobs, timeout=timeout,
                             cancelled=cancelled)
    except BaseException:
        if target != final:
            with contextlib.suppress(OSError):
                os.remove(target)
        raise
    if target != final:
        _gzip_into(target, final)
    return TaskOutcomes(outcomes)


# ---- The manifest ---------------------------------------------------------------------


def _record(path: str, partition: str | None, status: str, message: str | None = None
            ) -> Record:
    return {"file": path, "partition": partition, "status": status, "message": message}


_RECORD_KEYS = ("file", "partition", "status", "message")


def _line(record: Record) -> bytes:
    """One manifest line: json.dumps(record) and a newline, the usual
    four-member record spelled out (three times faster over a manifest of
    many thousand files)."""
    if tuple(record) != _RECORD_KEYS:
        return (json.dumps(record) + "\n").encode("ascii")
    partition, message = record["partition"], record["message"]
    return ('{"file": ' + _quote(record["file"])
            + ', "partition": ' + ("null" if partition is None else _quote(partition))
            + ', "status": ' + _quote(record["status"])
            + ', "message": ' + ("null" if message is None else _quote(message))
            + "}\n").encode("ascii")


def read_manifest(output_dir: str | os.PathLike[str]) -> dict[str, Record]:
    """{file: record} from output_dir's manifest (the last line of a file
    wins). File names that were not UTF-8 come back as os.fsdecode gives
    them (surrogate escapes)."""
    records: dict[str, Record] = {}
    try:
        with open(os.path.join(output_dir, MANIFEST), "rb") as manifest:
            for line in manifest:
                try:
                    record = json.loads(line)
                    records[record["file"]] = record
                except (ValueError, KeyError, TypeError):
                    continue
    except FileNotFoundError:
        pass
    return records


def _write_whole(path: str, data: bytes) -> None:
    """data into path, atomically (see _replacing)."""
    with _replacing(path) as out:
        out.write(data)


def _write_manifest(output_dir: str, records: dict[str, Record]) -> None:
    _write_whole(os.path.join(output_dir, MANIFEST), b"".join(_line(r) for r in records.values()))


class _Lock:
    """One conversion at a time in a directory (advisory, where the file
    system supports it)."""

    def __init__(self, output_dir: str) -> None:
        self.path = os.path.join(output_dir, LOCK)
        self.file: Any = None

    def __enter__(self) -> "_Lock":
        try:
            self.file = open(self.path, "a")
        except OSError as error:
            raise OutputError(f"{self.path}: {error.strerror or error}") from None
        try:
            import fcntl
        except ImportError:  # Windows: no advisory lock
            return self
        try:
            fcntl.flock(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            self.file.close()
            if error.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                raise ConversionError(
                    f"{os.path.dirname(self.path)}: another conversion is writing here") from None
            if error.errno not in (errno.ENOLCK, errno.EOPNOTSUPP):
                raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.file.close()


def _check_settings(output_dir: str, settings: Record) -> bool:
    """Loads the settings of an earlier conversion in output_dir; refuses to
    mix partitions made with other settings. Returns False when there was
    none, so that no earlier partition counts as done."""
    path = os.path.join(output_dir, SETTINGS)
    try:
        with open(path, "rb") as f:
            earlier = json.load(f)
    except FileNotFoundError:
        return False
    except ValueError:
        raise ConversionError(f"{path} is not a conversion's settings file") from None
    if earlier != settings:
        changed = sorted(k for k in set(earlier) | set(settings) if earlier.get(k) != settings.get(k))
        raise ConversionError(
            f"{output_dir} holds a conversion made with other settings ({', '.join(changed)}); "
            "convert into another directory, or empty this one first")
    return True


def _remove_leftovers(output_dir: str, previous: dict[str, Record] | None = None) -> None:
    """Temporary files of tasks or clients that died (ours: names that begin
    with a dot and end in .tmp; hl7dump's atomic output: .NAME.hl7dump-XXXXXX),
    and, given the previous manifest, partitions that no line of it names
    (written by a run whose client died before its manifest was written)."""
    named = {r.get("partition") for r in (previous or {}).values()}
    with os.scandir(output_dir) as entries:
        for entry in entries:
            temporary = entry.name.startswith(".") and (
                entry.name.endswith(_TEMPORARY_SUFFIX) or ".hl7dump-" in entry.name)
            stray = temporary or (previous is not None and
                                  _partition_index(entry.name) is not None
                                  and entry.name not in named)
            if stray and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(entry.path)


# ---- The plan -------------------------------------------------------------------------


class _Plan:
    """Which partitions an earlier run left done, which to write, the
    manifest's records in partition order, and the files no longer there."""

    def __init__(self) -> None:
        self.records: dict[str, Record] = {}
        self.todo: list[tuple[str, list[str]]] = []
        self.skipped: list[str] = []
        self.removed: list[str] = []


def _done(record: Record, retry_failed: bool) -> bool:
    status = record.get("status")
    if status == REMOVED:
        status = record.get("was")
    if retry_failed:
        return status in (OK, NO_HL7)
    return status in (OK, NO_HL7, FAILED)


def _make_plan(output_dir: str, files: list[str], broken: list[tuple[str, str]],
               previous: dict[str, Record], compression: str | None, files_per_task: int,
               bytes_per_task: int | None, threads: int, retry_failed: bool,
               known_sizes: dict[str, int]) -> _Plan:
    plan = _Plan()
    current = set(files)
    members: dict[str, list[str]] = {}
    for path, record in previous.items():
        if _partition_index(record.get("partition")) is not None:
            members.setdefault(record["partition"], []).append(path)
    last = -1
    for name in sorted(members, key=lambda n: _partition_index(n) or 0):
        last = max(last, _partition_index(name) or 0)
        paths = members[name]
        kept = [p for p in paths if p in current]
        exists = os.path.isfile(os.path.join(output_dir, name))
        if exists and all(_done(previous[p], retry_failed) for p in paths):
            plan.skipped.append(name)
            for path in paths:
                record = dict(previous[path])
                if path in current and record["status"] == REMOVED:
                    record["status"] = record.pop("was", FAILED)
                    record["message"] = record.pop("was_message", None)
                elif path not in current and record["status"] != REMOVED:
                    plan.removed.append(path)
                    record = {**_record(path, name, REMOVED, "not among the inputs any more; "
                                        "its object stays in its partition"
                                        if record["status"] == OK else
                                        "not among the inputs any more"),
                              "was": record["status"], "was_message": record.get("message")}
                plan.records[path] = record
        elif kept:
            plan.todo.append((name, kept))
            for path in kept:
                plan.records[path] = _record(path, name, PENDING)
            plan.removed.extend(p for p in paths if p not in current
                                and previous[p]["status"] != REMOVED)
        else:
            plan.removed.extend(p for p in paths if previous[p]["status"] != REMOVED)
            if exists:  # a partition of files all gone, never finished
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(output_dir, name))

    new = [p for p in files if p not in plan.records and p not in previous]
    new += [p for p in files if p in previous and p not in plan.records]  # had no partition
    if new:
        # Files named or matched by a pattern were not seen while listing.
        sizes = [known_sizes[p] if p in known_sizes else file_size(p) for p in new]
        if bytes_per_task is None:
            # Four tasks per worker thread, of about equal bytes, so that
            # large files spread over the workers and every round of tasks
            # is full; a task holds 1 to 256 MiB.
            total = sum(sizes)
            share = max(1 << 20, min(256 << 20, total / max(1, _TASKS_PER_THREAD * threads)))
            cut = balanced_batches(new, sizes, max(1, round(total / share)), files_per_task)
        else:
            cut = batches(new, files_per_task, bytes_per_task, sizes)
        for batch in cut:
            last += 1
            name = partition_name(last, compression)
            plan.todo.append((name, batch))
            plan.records.update({path: _record(path, name, PENDING) for path in batch})
    for path, message in broken:
        plan.records[path] = _record(path, None, FAILED, message)
    return plan


# ---- The client -----------------------------------------------------------------------


class ConvertReport:
    """What a convert run did, and the exit status it stands for."""

    def __init__(self, output_dir: str, records: dict[str, Record], written: list[str],
                 skipped: list[str], removed: list[str], setup_errors: list[str]) -> None:
        self.output_dir = output_dir
        self.manifest = os.path.join(output_dir, MANIFEST)
        statuses = [r["status"] for r in records.values()]
        self.files = len(records) - statuses.count(REMOVED)
        self.ok = statuses.count(OK)
        self.no_hl7 = statuses.count(NO_HL7)
        self.failed = statuses.count(FAILED)
        self.pending = statuses.count(PENDING)
        self.failures = [(r["file"], r["message"] or "") for r in records.values()
                         if r["status"] == FAILED]
        self.no_hl7_files = [(r["file"], r["message"] or "no HL7 segment")
                             for r in records.values() if r["status"] == NO_HL7]
        # Why tasks did not finish, each reason once (the manifest has them all).
        self.errors = list(dict.fromkeys(
            r["message"] for r in records.values() if r["status"] == PENDING and r["message"]))
        self.setup_errors = setup_errors  # hl7dump could not work at all on some worker
        self.written = written  # partition names written by this run
        self.skipped = skipped  # partition names already done, left untouched
        self.removed = removed  # files of earlier runs no longer among the inputs

    @property
    def complete(self) -> bool:
        return self.pending == 0

    @property
    def exit_status(self) -> int:
        """0 every file converted (no-hl7 included), 1 finished with files
        that failed for good, 2 hl7dump could not work (setup), 3 not
        finished: run the same command again."""
        if self.setup_errors:
            return 2
        if self.pending:
            return 3
        return 1 if self.failed else 0

    def __str__(self) -> str:
        text = (f"{self.files} files: {self.ok} converted, {self.no_hl7} without HL7, "
                f"{self.failed} failed, {self.pending} not done")
        if self.removed:
            text += f", {len(self.removed)} removed since the last run"
        text += (f"; partitions: {len(self.written)} written, {len(self.skipped)} already done")
        if self.failed or self.pending or self.no_hl7:
            text += f"; see {self.manifest}"
        return text


def _default_client() -> Any:
    from distributed import get_client
    try:
        return get_client()
    except ValueError:
        raise ValueError("convert needs a Dask client: create one (distributed.Client(...)) "
                         "or pass client=") from None


def _check_workers(client: Any, program: str) -> int:
    """Fails early, and says why, when the workers cannot run the tasks: a
    worker that cannot import this package dies on its first task, and the
    conversion would wait for ever. Only standard library functions are
    sent. Returns the number of worker threads."""
    import importlib.util

    lacking = [w for w, found in client.run(importlib.util.find_spec, __package__).items()
               if found is None]
    if lacking:
        raise ConversionError(f"the workers {', '.join(sorted(lacking))} cannot import "
                              f"{__package__}: install it on every worker "
                              "(pip install hl7reader, or its folder python/ on PYTHONPATH)")
    lacking = [w for w, ok in client.run(os.access, program, os.X_OK).items() if not ok]
    if lacking:
        raise ConversionError(f"the workers {', '.join(sorted(lacking))} have no {program}: "
                              "install hl7dump at the same path on every worker")
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # an older client without nthreads()
        return 1


class _Journal:
    """Writes the manifest whole while tasks end, at most every
    _MANIFEST_INTERVAL seconds and at most a tenth of the time (a manifest
    of millions of files takes seconds to write), and once more at the end."""

    def __init__(self, output_dir: str, records: dict[str, Record]) -> None:
        self.output_dir = output_dir
        self.records = records
        self.written_at = 0.0
        self.interval = _MANIFEST_INTERVAL

    def changed(self) -> None:
        if time.monotonic() - self.written_at >= self.interval:
            self.flush()

    def flush(self) -> None:
        started = time.monotonic()
        _write_manifest(self.output_dir, self.records)
        self.written_at = time.monotonic()
        self.interval = max(_MANIFEST_INTERVAL, 10 * (self.written_at - started))


def _run(client: Any, output_dir: str, todo: list[tuple[str, list[str]]],
         journal: _Journal, progress: bool, setup_errors: list[str],
         record_plan: Callable[[], None], **task: Any) -> list[str]:
    """Submits one task per batch of todo, runs record_plan (the settings
    and the manifest of the plan, written while the first tasks start) and
    records each file as its task ends. Returns the names of the partitions
    written. On an interrupt or an error the tasks are cancelled, which stops
    their hl7dump processes."""
    from distributed import as_completed

    token = uuid.uuid4().hex[:8]
    futures = client.map(write_partition, [output_dir] * len(todo), [n for n, _ in todo],
                         [p for _, p in todo], **task,
                         key=[f"hl7-convert-{n.split('.')[0]}-{token}" for n, _ in todo],
                         pure=False, retries=0)
    batch_of = {f.key: item for f, item in zip(futures, todo)}
    bar = _start_progress(futures) if progress else None
    written: list[str] = []
    records = journal.records
    try:
        # A partition renamed into place before the plan's manifest lands is
        # not lost: a run after a client that died here removes it as a
        # stray (see _remove_leftovers) and writes it again.
        record_plan()
        # with_results: each task's outcomes are fetched as it ends, in the
        # background, not in one round trip per task after the loop wakes.
        for future, outcomes in as_completed(futures, with_results=True, raise_errors=False):
            name, paths = batch_of[future.key]
            try:
                if future.status == "error":
                    future.result()  # raises the task's error
                done = [_record(path, name, status, message) for path, status, message
                        in zip(paths, outcomes.statuses, outcomes.messages)]
                written.append(name)
            except Hl7dumpError as error:
                setup_errors.append(str(error))
                done = [_record(p, name, PENDING, str(error)) for p in paths]
            except (OutputError, Cancelled) as error:
                done = [_record(p, name, PENDING, str(error)) for p in paths]
            except Exception as error:  # the task died: done by the next run
                message = f"not converted: {type(error).__name__}: {error}"
                done = [_record(p, name, PENDING, message) for p in paths]
            for record in done:
                records[record["file"]] = record
            journal.changed()
    except BaseException:
        # Interrupted: the tasks still running stop their hl7dump processes
        # when they see they are cancelled (and the kernel kills them if
        # their worker dies first).
        with contextlib.suppress(Exception):
            client.cancel(futures, force=True)
        raise
    if bar is not None:
        bar.join()
    return written


_Function = TypeVar("_Function", bound=Callable[..., Any])


def _older_objects_spared(function: _Function) -> _Function:
    """function run with the objects that exist when it starts left out of
    the cycle collector's passes (gc.freeze), and put back when it ends. The
    listing and the plan make tens of thousands of objects that all live on,
    which sets off full passes; in a client that imported Dask and pandas
    each pass walks hundreds of thousands of objects (30 to 70 ms) and finds
    nothing. Where something else froze objects already, nothing changes."""
    @functools.wraps(function)
    def spared(*args: Any, **kwargs: Any) -> Any:
        if gc.get_freeze_count():
            return function(*args, **kwargs)
        gc.freeze()
        try:
            return function(*args, **kwargs)
        finally:
            gc.unfreeze()
    return cast(_Function, spared)


@_older_objects_spared
def convert(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]] | Listing,
            output_dir: str | os.PathLike[str], *, client: Any = None,
            files_per_task: int = DEFAULT_FILES_PER_TASK, bytes_per_task: int | None = None,
            compression: str | None = None, hl7dump: str | os.PathLike[str] | None = None,
            timeout: int = DEFAULT_TIMEOUT, progress: bool = False, retry_failed: bool = False,
            **hl7dump_options: Any) -> ConvertReport:
    """Converts inputs (files, directories, glob patterns, or their
    Listing made earlier by list_inputs) into JSON Lines partitions in
    output_dir and writes the manifest.

    New files go into new partitions of at most files_per_task files and
    about bytes_per_task bytes (default: enough for four tasks per worker
    thread, 1 to 256 MiB); each is one Dask task and one hl7dump process.
    compression is None or "gzip"; timeout is the seconds a file may give
    no byte before it fails ("timed out"); hl7dump_options are properties,
    charset, module, chunk_size. Files inside output_dir are never inputs.
    Partitions already done by an earlier run with the same settings are
    kept untouched; with retry_failed, those holding a failed file are
    written again. Returns a ConvertReport (its exit_status is the command
    line's).
    """
    if compression not in (None, "gzip"):
        raise ValueError(f"unknown compression {compression!r} (None or 'gzip')")
    if files_per_task < 1:
        raise ValueError("files_per_task must be at least 1")
    if bytes_per_task is not None and bytes_per_task < 1:
        raise ValueError("bytes_per_task must be at least 1")
    if int(timeout) < 1:
        raise ValueError("timeout must be at least 1 second")
    program = find_hl7dump(hl7dump)
    args = hl7dump_arguments(**hl7dump_options)
    client = client or _default_client()
    threads = _check_workers(client, program)
    output_dir = os.path.abspath(os.fspath(output_dir))
    files, broken, known_sizes = inputs if isinstance(inputs, Listing) else list_inputs(inputs)
    # An output directory inside an input one: its partitions are no input.
    inside = output_dir.rstrip(os.sep) + os.sep
    files = [f for f in files
             if not (f.startswith(inside) or (f"{os.sep}." in f or os.sep * 2 in f)
                     and os.path.abspath(f).startswith(inside))]
    try:
        os.makedirs(output_dir, exist_ok=True)
    except OSError as error:
        raise OutputError(f"{output_dir}: {error.strerror or error}") from None
    settings = {"version": _SETTINGS_VERSION, "hl7dump_arguments": args,
                "compression": compression}

    with _Lock(output_dir):
        previous = read_manifest(output_dir) if _check_settings(output_dir, settings) else {}
        _remove_leftovers(output_dir, previous)
        plan = _make_plan(output_dir, files, broken, previous, compression, files_per_task,
                          bytes_per_task, threads, retry_failed, known_sizes)
        journal = _Journal(output_dir, plan.records)

        def record_plan() -> None:
            _write_whole(os.path.join(output_dir, SETTINGS),
                         (json.dumps(settings, indent=1) + "\n").encode("utf-8"))
            journal.flush()

        written: list[str] = []
        setup_errors: list[str] = []
        try:
            if plan.todo:
                written = _run(client, output_dir, plan.todo, journal, progress, setup_errors,
                               record_plan, hl7dump=program, args=args,
                               compression=compression, timeout=int(timeout))
                # Every task has ended: what the hl7dump of a task whose
                # worker was killed left (Dask ran the task again) goes now.
                _remove_leftovers(output_dir)
            else:
                record_plan()
        finally:
            journal.flush()
    return ConvertReport(output_dir, plan.records, written, plan.skipped, plan.removed,
                         list(dict.fromkeys(setup_errors)))


def _start_progress(futures: list[Any]) -> threading.Thread:
    """Dask's text progress bar, drawn from its own thread while the client
    records the tasks as they end."""
    from distributed import progress

    thread = threading.Thread(target=progress, args=(futures,), daemon=True)
    thread.start()
    return thread
