"""convert: an archive of HL7 files to JSON Lines partitions, one per Dask task.

The output directory holds

    part-00000.jsonl ...    hl7dump's JSON lines for one batch of files each
                            (part-00000.jsonl.gz ... when gzip-compressed)
    manifest.jsonl          one line per file (its partition, status, stat
                            data) and one per partition (its stat data and
                            digest); see manifest.py
    conversion.json         the settings the partitions were made with

Each task runs one hl7dump that writes its partition itself, atomically, so
a partition that exists is complete; the worker reads only each file's
outcome and the partition's identity. The manifest is written by the client
only, always whole: before the tasks start, every so often while they end,
and at the end.

After a run that ends with status 0 or 1 the partitions hold exactly what
one fresh conversion of the archive as it is now would: each current file's
objects once, none of a file that changed, moved or left. Only partitions
that held such a file, or that differ from what their task wrote, are
written again (plan.py says what counts as changed); new files go into new
partitions after the last one.

This module is the client: it checks the workers, submits the tasks,
watches the workers while they run, and records what comes back.
"""

from __future__ import annotations

import contextlib
import functools
import gc
import itertools
import os
import threading
import time
import uuid
from typing import Any, Callable, Iterable, TypeVar, cast

from .atomic import OutputError, TransientError
from .hl7dump import (DEFAULT_FILES_PER_TASK, DEFAULT_TIMEOUT, FAILED, NO_HL7, OK, PENDING,
                      Hl7dumpError, Listing, find_hl7dump, hl7dump_arguments, list_inputs)
from .manifest import (MANIFEST, SETTINGS_VERSION, ConversionError, Lock, Record, check_settings,
                       file_record, load, read_manifest, remove_leftovers, write,
                       write_settings)
from .plan import Survey, make_plan, remove_dropped
from .tasks import task_clocks, write_partition

__all__ = ["ConversionError", "ConvertReport", "WorkerError", "convert", "read_manifest",
           "older_objects_spared", "task_deadline", "worker_bound"]

# The manifest is written whole at most this often while tasks end.
_MANIFEST_INTERVAL = 2.0
# How often the client looks whether the workers still answer.
_WATCH_INTERVAL = 1.0


class WorkerError(TransientError):
    """No worker that answers is left to run the tasks; the message names
    the workers that did not answer."""


def worker_bound(timeout: int) -> float:
    """Seconds a worker may stay silent (no heartbeat reaching the
    scheduler, no answer to the client's check) before it is taken to be
    hung: twice hl7dump's --timeout and 5 s more, so that a worker busy
    with a slow file is never mistaken for a stopped one."""
    return 2.0 * timeout + 5.0


def task_deadline(timeout: int, size: int) -> float:
    """Seconds a task may spend outside its hl7dump (whose run hl7dump's own
    bounds watch) and in the calls that write its partition before it is
    taken to be stuck, as in a write to a mount that does not answer:
    worker_bound(timeout) and one second more per 1,000,000 bytes of the
    batch's input (a partition is about twice its input, written and, with
    gzip, compressed at no less than 2 MB/s)."""
    return worker_bound(timeout) + size / 1e6


class ConvertReport:
    """What a convert run did, and the exit status it stands for."""

    def __init__(self, output_dir: str, records: dict[str, Record], written: list[str],
                 kept: list[str], removed: list[str], changed: list[str], damaged: list[str],
                 setup_errors: list[str]) -> None:
        self.output_dir = output_dir
        self.manifest = os.path.join(output_dir, MANIFEST)
        statuses = [r["status"] for r in records.values()]
        self.files = len(records)
        self.ok = statuses.count(OK)
        self.no_hl7 = statuses.count(NO_HL7)
        self.failed = statuses.count(FAILED)
        self.pending = statuses.count(PENDING)
        self.failures = [(r["file"], r["message"] or "") for r in records.values()
                         if r["status"] == FAILED]
        self.no_hl7_files = [(r["file"], r["message"] or "no HL7 segment")
                             for r in records.values() if r["status"] == NO_HL7]
        # Why files are not done, each reason once (the manifest has them all).
        self.errors = list(dict.fromkeys(
            r["message"] for r in records.values() if r["status"] == PENDING and r["message"]))
        self.setup_errors = setup_errors  # hl7dump could not work at all on some worker
        self.written = written  # partition names written by this run
        self.skipped = kept  # partition names already true, left untouched
        self.removed = removed  # files of earlier runs no longer among the inputs
        self.changed = changed  # files of earlier runs that changed since
        self.damaged = damaged  # partitions that differed from what their task wrote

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
        for count, what in ((len(self.changed), "changed"), (len(self.removed), "removed")):
            if count:
                text += f", {count} {what} since the last run"
        text += f"; partitions: {len(self.written)} written, {len(self.skipped)} already done"
        if self.damaged:
            text += f" ({len(self.damaged)} found damaged and written again)"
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


def _bounded(function: Callable[[], Any], bound: float) -> tuple[bool, Any]:
    """(True, function()) when it returns within bound seconds, else (False,
    None), leaving it to end in a thread of its own. Its error is raised."""
    outcome: list[Any] = []

    def call() -> None:
        try:
            outcome.append((True, function()))
        except BaseException as error:  # handed to the caller
            outcome.append((False, error))
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(bound)
    if not outcome:
        return False, None
    ok, value = outcome[0]
    if not ok:
        raise value
    return True, value


def _check_workers(client: Any, program: str, bound: float) -> tuple[list[str], bool, int]:
    """Fails early, and says why, when the workers cannot run the tasks: a
    worker that cannot import this package dies on its first task, one that
    does not answer within bound seconds would hold its tasks for ever.
    Only standard library functions are sent (a function of this package
    would need the package there to be unpickled). Returns the workers that
    answered, whether some did not, and the threads of those that did."""
    import importlib.util

    workers = list(client.scheduler_info()["workers"])
    answers: dict[str, Any] = {}
    silent: list[str] = []

    def ask(worker: str) -> None:
        found: list[Any] = []
        for function, argument in ((importlib.util.find_spec, __package__),
                                   (_executable, program)):
            answered, value = _bounded(lambda: client.run(function, argument,
                                                          workers=[worker]), bound)
            if not answered or worker not in value:
                silent.append(worker)
                return
            found.append(value[worker] is not None and value[worker] is not False)
        answers[worker] = tuple(found)
    askers = [threading.Thread(target=ask, args=(w,), daemon=True) for w in workers]
    for asker in askers:
        asker.start()
    for asker in askers:
        asker.join()
    for worker, (importable, runnable) in sorted(answers.items()):
        if not importable:
            raise ConversionError(
                f"the worker {worker} cannot import {__package__}: install it on every "
                "worker, or start each worker with the Python that has it (docs/scale-out.md: "
                "PYTHON -m distributed.cli.dask_worker ADDRESS)")
        if not runnable:
            raise ConversionError(f"the worker {worker} has no {program}: install hl7dump "
                                  "at the same path on every worker")
    live = sorted(answers)
    if not live:
        raise WorkerError(_silence(sorted(silent) or ["(none)"], bound))
    threads = client.nthreads()
    return live, bool(silent), max(1, sum(threads.get(w, 1) for w in live))


def _silence(workers: list[str], bound: float) -> str:
    return (f"the worker{'s' if len(workers) > 1 else ''} {', '.join(workers)} did not answer "
            f"for {bound:.0f} s (stopped, or its machine hung)")


_executable = functools.partial(os.access, mode=os.X_OK)


class _Journal:
    """Writes the manifest whole while tasks end, at most every
    _MANIFEST_INTERVAL seconds and at most a tenth of the time (a manifest
    of millions of files takes seconds to write), and once more at the end."""

    def __init__(self, output_dir: str, records: dict[str, Record],
                 partitions: dict[str, dict[str, Any]]) -> None:
        self.output_dir = output_dir
        self.records = records
        self.partitions = partitions
        self.written_at = 0.0
        self.interval = _MANIFEST_INTERVAL

    def changed(self) -> None:
        if time.monotonic() - self.written_at >= self.interval:
            self.flush()

    def flush(self) -> None:
        started = time.monotonic()
        write(self.output_dir, self.records, self.partitions)
        self.written_at = time.monotonic()
        self.interval = max(_MANIFEST_INTERVAL, 10 * (self.written_at - started))


class _Watch:
    """The client's look at the workers while the tasks run: a worker whose
    heartbeat has not reached the scheduler for bound seconds is hung. Its
    tasks are given to the workers that answer (resubmit); when none is
    left, every task still running is cancelled and give_up() says why.
    A task that has spent longer than its deadline outside its hl7dump
    (task_clocks) is stuck, and so is the thread of its worker: late() is
    told the worker and its late tasks."""

    def __init__(self, client: Any, live: list[str], bound: float,
                 resubmit: Callable[[list[str], list[str]], None],
                 give_up: Callable[[str], None],
                 late: Callable[[str, list[str]], None]) -> None:
        self.client = client
        self.live = set(live)
        self.hung: list[str] = []
        self.bound = bound
        self.resubmit = resubmit
        self.give_up = give_up
        self.late = late
        self.ours: set[str] = set()
        self.deadlines: dict[str, float] = {}  # task key -> task_deadline
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _late_tasks(self) -> None:
        """Asks the workers holding tasks of ours how long each has spent
        outside hl7dump (one Client.run, answered by the workers' event
        loops; a worker that does not answer is the heartbeat check's
        business) and hands on those past their deadline. No task can be
        late before the smallest deadline has passed since the run began."""
        if time.monotonic() - self.started < min(self.deadlines.values(), default=0.0):
            return
        processing = self.client.processing(sorted(self.live))
        held = {w: [k for k in keys if k in self.deadlines] for w, keys in processing.items()}
        held = {w: keys for w, keys in held.items() if keys}
        if not held:
            return
        keys = sorted(k for ks in held.values() for k in ks)
        answered, clocks = _bounded(lambda: self.client.run(task_clocks, keys,
                                                            workers=sorted(held)), self.bound)
        for worker, found in sorted((clocks or {}).items()) if answered else ():
            late = sorted(k for k, seconds in found.items()
                          if k in self.deadlines and seconds > self.deadlines[k])
            if late and worker in self.live:
                self.live.discard(worker)
                self.late(worker, late)

    def _watch(self) -> None:
        while not self.stop.wait(_WATCH_INTERVAL):
            try:
                answered, info = _bounded(self.client.scheduler_info, self.bound)
                if not answered:
                    self.give_up(f"the Dask scheduler did not answer for {self.bound:.0f} s")
                    return
                now = time.time()
                seen = {w: d.get("last_seen", now) for w, d in info["workers"].items()}
                silent = [w for w in sorted(self.live)
                          if w not in seen or now - seen[w] > self.bound]
                if not silent:
                    self._late_tasks()
                    if not self.live:
                        return
                    continue
                self.live -= set(silent)
                self.hung += [w for w in silent if w in seen]
                processing = self.client.processing(silent)
                keys = [k for w in silent for k in processing.get(w, ()) if k in self.ours]
                if self.live:
                    self.resubmit(keys, sorted(self.live))
                else:
                    self.give_up(_silence(self.hung or silent, self.bound))
                    return
            except Exception:  # the client is closing
                return


def _run(client: Any, output_dir: str, todo: list[tuple[str, list[str], list[str]]],
         live: list[str], restrict: bool,
         bound: float, journal: _Journal, progress: bool, setup_errors: list[str],
         record_plan: Callable[[], None], **task: Any) -> list[str]:
    """Submits one task per (partition, names, record keys) of todo to the
    workers that answered,
    runs record_plan (the settings and the manifest of the plan, written
    while the first tasks start) and records each file as its task ends.
    Returns the names of the partitions written. On an interrupt or an error
    the tasks are cancelled and told to stop their hl7dump processes."""
    from distributed import Event, as_completed

    token = uuid.uuid4().hex[:8]
    stop = Event(f"hl7-convert-stop-{token}", client=client)
    batch_of: dict[str, tuple[str, list[str]]] = {}
    futures_of: dict[str, Any] = {}
    given_up: list[str] = []
    reasons: dict[str, str] = {}  # task key -> why it was cancelled
    late_once: set[str] = set()  # partitions whose task was late once
    lock = threading.Lock()
    keys_of = {name: keys for name, _, keys in todo}
    records = journal.records
    deadline_of = {name: task_deadline(task["timeout"], sum(
        (records[k]["stat"] or (0,))[0] for k in keys)) for name, _, keys in todo}
    rounds = itertools.count(1)  # tasks given again get keys of their own

    def submit(items: list[tuple[str, list[str]]], workers: list[str] | None,
               round_: int) -> list[Any]:
        keys = [f"hl7-convert-{n.split('.')[0]}-{token}-{round_}" for n, _ in items]
        bound_to = {} if workers is None else {"workers": workers, "allow_other_workers": False}
        futures = client.map(write_partition, [output_dir] * len(items), [n for n, _ in items],
                             [p for _, p in items], **task, stop_event=stop.name,
                             key=keys, pure=False, retries=0, **bound_to)
        for future, item in zip(futures, items):
            batch_of[future.key] = item
            futures_of[future.key] = future
            watch.ours.add(future.key)
            watch.deadlines[future.key] = deadline_of[item[0]]
        return futures

    def resubmit(keys: list[str], workers: list[str]) -> None:
        with lock:
            items = [batch_of[k] for k in keys if k in futures_of]
            olds = [futures_of.pop(k) for k in keys if k in futures_of]
            client.cancel(olds)
            for future in submit(items, workers, next(rounds)):
                done.add(future)

    def give_up(reason: str) -> None:
        with lock:
            given_up.append(reason)
            client.cancel(list(futures_of.values()))

    def late(worker: str, overdue: list[str]) -> None:
        """The tasks overdue on worker are stuck there, and with them the
        worker's thread, which Dask would go on giving tasks: each is
        cancelled and given once to the workers left, with every task not
        yet running on one of those; a task late a second time, or with no
        worker left, leaves its files pending and says why."""
        running = {k for keys in (client.processing(sorted(watch.live)) if watch.live
                                  else {}).values() for k in keys}
        with lock:
            final: set[str] = set()
            for key in overdue:
                name = batch_of[key][0]
                reasons[key] = (f"the task writing {name} on the worker {worker} was stuck "
                                f"outside hl7dump past its deadline of {deadline_of[name]:.0f} s")
                if name in late_once or not watch.live:
                    final.add(key)
                late_once.add(name)
            client.cancel([futures_of[k] for k in final if k in futures_of])
            again = [k for k, future in futures_of.items()
                     if k not in running and k not in final and future.status == "pending"]
        if not watch.live:
            give_up(reasons[overdue[0]])
        elif again:
            resubmit(again, sorted(watch.live))

    watch = _Watch(client, live, bound, resubmit, give_up, late)
    # Tasks bound to workers are all handed out at once, where free ones
    # wait at the scheduler for a worker that is free: bound only when a
    # worker did not answer.
    futures = submit([(name, paths) for name, paths, _ in todo], live if restrict else None, 0)
    done = as_completed(futures, with_results=True, raise_errors=False)
    bar = _start_progress(futures) if progress else None
    written: list[str] = []
    watch.thread.start()
    try:
        # A partition renamed into place before the plan's manifest lands is
        # not lost: a run after a client that died here removes it as a
        # stray (see remove_leftovers) and writes it again.
        record_plan()
        # with_results: each task's outcomes are fetched as it ends, in the
        # background, not in one round trip per task after the loop wakes.
        for future, outcome in done:
            with lock:
                if futures_of.pop(future.key, None) is None:
                    continue  # given to another worker
                name, paths = batch_of[future.key]
            try:
                if future.status == "cancelled":
                    raise TransientError(reasons.get(future.key)
                                         or (given_up[0] if given_up else "the task was cancelled"))
                if future.status == "error":
                    future.result()  # raises the task's error
                results = [file_record(path, name, status, message)
                           for path, status, message
                           in zip(paths, outcome.statuses, outcome.messages)]
                journal.partitions[name] = {"files": len(paths), **outcome.partition}
                written.append(name)
            except Hl7dumpError as error:
                setup_errors.append(str(error))
                results = [file_record(p, name, PENDING, str(error)) for p in paths]
            except TransientError as error:
                results = [file_record(p, name, PENDING, str(error)) for p in paths]
            except Exception as error:  # the task died: done by the next run
                message = f"not converted: {type(error).__name__}: {error}"
                results = [file_record(p, name, PENDING, message) for p in paths]
            for key, result in zip(keys_of[name], results):
                records[key] = {**records[key], "status": result["status"],
                                "message": result["message"]}
            journal.changed()
    except BaseException:
        # Interrupted: the tasks still running stop their hl7dump processes
        # when they see the event (and the kernel kills them if their
        # worker dies first).
        with contextlib.suppress(Exception):
            stop.set()
            client.cancel(list(futures_of.values()), force=True)
        raise
    finally:
        watch.stop.set()
    if bar is not None:
        bar.join(1.0)
    return written


_Function = TypeVar("_Function", bound=Callable[..., Any])


def older_objects_spared(function: _Function) -> _Function:
    """function run with the objects that exist when it starts left out of
    the cycle collector's passes (gc.freeze), and put back when it ends. The
    listing and the plan make tens of thousands of objects that all live on,
    which sets off full passes over every object of Dask and pandas that
    find nothing. Where something else froze objects already, nothing
    changes."""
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


def _output_folder(output_dir: str | os.PathLike[str]) -> str:
    output_dir = os.path.abspath(os.fspath(output_dir))
    if os.path.lexists(output_dir) and not os.path.isdir(output_dir):
        raise ConversionError(f"{output_dir}: not a directory (OUTPUT_DIR is the folder the "
                              "partitions go into)")
    try:
        os.makedirs(output_dir, exist_ok=True)
    except OSError as error:
        raise OutputError(f"{output_dir}: {error.strerror or error}") from None
    return output_dir


@older_objects_spared
def convert(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]] | Listing | Survey,
            output_dir: str | os.PathLike[str], *, client: Any = None,
            files_per_task: int = DEFAULT_FILES_PER_TASK, bytes_per_task: int | None = None,
            compression: str | None = None, hl7dump: str | os.PathLike[str] | None = None,
            timeout: int = DEFAULT_TIMEOUT, progress: bool = False, retry_failed: bool = False,
            verify: bool = False, **hl7dump_options: Any) -> ConvertReport:
    """Converts inputs (files, directories, glob patterns, their Listing
    made earlier by list_inputs, or its Survey with output_dir) into JSON
    Lines partitions in
    output_dir and writes the manifest.

    New files go into new partitions of at most files_per_task files and
    about bytes_per_task bytes (default: enough for four tasks per worker
    thread, 1 to 256 MiB); each is one Dask task and one hl7dump process.
    compression is None or "gzip"; timeout is the seconds a file may give
    no byte before it fails ("timed out"), and sets the bound on a silent
    worker (worker_bound) and on a task's time outside hl7dump
    (task_deadline); hl7dump_options are properties, charset, module,
    chunk_size. Files inside output_dir are never inputs. Partitions whose
    files are unchanged and that are as their task wrote them (stat data;
    with verify also the SHA-256) are kept untouched; with retry_failed,
    those holding a failed file are written again. Returns a ConvertReport
    (its exit_status is the command line's).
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
    folder = _output_folder(output_dir)
    client = client or _default_client()
    bound = worker_bound(int(timeout))
    live, restrict, threads = _check_workers(client, program, bound)
    if isinstance(inputs, Survey):
        survey = inputs
    else:
        survey = Survey(inputs if isinstance(inputs, Listing) else list_inputs(program, inputs),
                        folder)
    settings = {"version": SETTINGS_VERSION, "hl7dump_arguments": args,
                "compression": compression}

    with Lock(folder):
        earlier = check_settings(folder, settings)
        previous, identities = load(folder) if earlier else ([], {})
        remove_leftovers(folder, {r["partition"] for r in previous} | set(identities))
        plan = make_plan(survey, folder, previous, identities,
                         compression=compression, files_per_task=files_per_task,
                         bytes_per_task=bytes_per_task, threads=threads,
                         retry_failed=retry_failed, verify=verify)
        journal = _Journal(folder, plan.records, dict(plan.kept))

        def record_plan() -> None:
            write_settings(folder, settings)
            journal.flush()
            remove_dropped(folder, plan)

        written: list[str] = []
        setup_errors: list[str] = []
        try:
            if plan.todo:
                written = _run(client, folder, plan.todo, live, restrict, bound, journal, progress,
                               setup_errors, record_plan, hl7dump=program, args=args,
                               compression=compression, timeout=int(timeout))
                # Every task has ended: what the hl7dump of a task whose
                # worker was killed left goes now.
                remove_leftovers(folder)
            elif not (plan.as_before and earlier):
                record_plan()
        except KeyboardInterrupt:
            for record in plan.records.values():
                if record["status"] == PENDING:
                    record["message"] = "interrupted before its task ended"
            raise
        finally:
            # (With nothing to convert, record_plan has written it already.)
            if plan.todo:
                journal.flush()
    return ConvertReport(folder, plan.records, written, sorted(plan.kept), plan.removed,
                         plan.changed, plan.damaged, list(dict.fromkeys(setup_errors)))


def _start_progress(futures: list[Any]) -> threading.Thread:
    """Dask's text progress bar, drawn from its own thread while the client
    records the tasks as they end."""
    from distributed import progress

    thread = threading.Thread(target=progress, args=(futures,), daemon=True)
    thread.start()
    return thread
