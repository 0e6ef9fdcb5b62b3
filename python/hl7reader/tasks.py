"""What runs on the workers: one task writes one partition with one hl7dump
process and sends back each file's outcome and the partition's identity
(its stat data and digest, which the manifest keeps so that no later run
trusts a partition that changed). hl7dump's output comes through a pipe
and goes into the partition (compressed, with gzip) as it comes, its
SHA-256 taken on the way: the digest costs no pass of its own over the
written partition, and is done when hl7dump is. Dask is reached through its
public API only (get_worker, Event)."""

from __future__ import annotations

import contextlib
import gzip
import hashlib
import os
import time
from typing import Any, BinaryIO, Callable, Iterator, Sequence

from .atomic import OutputError, replacing, sha256_of
from .hl7dump import DEFAULT_TIMEOUT, Outcome, run_batch

# A task looks whether it was cancelled at most this often (each look is a
# round trip to the scheduler).
_CANCEL_INTERVAL = 2.0

# The tasks running in this worker process: key -> [seconds counted against
# the task's deadline, monotonic time the count resumed or None while its
# hl7dump runs]. Read by task_clocks from the worker's event loop while the
# tasks' threads write it.
_clocks: dict[str, list[Any]] = {}


def task_clocks(keys: Sequence[str]) -> dict[str, float]:
    """The seconds each of keys running in this worker process has spent
    outside its hl7dump (which hl7dump's own bounds watch): what the client
    compares with the task's deadline. Sent by the client with Client.run,
    so it answers while a task's thread is stuck."""
    now = time.monotonic()
    found: dict[str, float] = {}
    for key in keys:
        clock = _clocks.get(key)
        if clock is not None:
            counted, since = clock
            found[key] = counted + (0.0 if since is None else now - since)
    return found


def _own_key() -> str | None:
    """The Dask key of the task this thread runs; None outside a worker."""
    try:
        from distributed import get_worker
        key = get_worker().get_current_task()
    except (ImportError, ValueError, KeyError):
        return None
    return None if key is None else str(key)


@contextlib.contextmanager
def _counted(key: str | None) -> Iterator[Callable[[bool], None]]:
    """Registers the task key in _clocks while the block runs; the block
    gets a function that stops (False) and resumes (True) the count."""
    if key is None:
        yield lambda counting: None
        return
    clock: list[Any] = [0.0, time.monotonic()]

    def counting(on: bool) -> None:
        now = time.monotonic()
        if on and clock[1] is None:
            clock[1] = now
        elif not on and clock[1] is not None:
            clock[0] += now - clock[1]
            clock[1] = None
    _clocks[key] = clock
    try:
        yield counting
    finally:
        _clocks.pop(key, None)


def stat_identity(st: os.stat_result) -> dict[str, Any]:
    """The stat data the manifest keeps of a partition: size, modification
    time in nanoseconds, inode."""
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "ino": st.st_ino}


def file_identity(path: str, digest: bool = True) -> dict[str, Any]:
    """A written file's stat data (stat_identity) and, with digest, the
    SHA-256 of its bytes, read through one open file so that both describe
    the same file."""
    with open(path, "rb") as f:
        identity = stat_identity(os.fstat(f.fileno()))
        if digest:
            identity["sha256"] = sha256_of(f)
    return identity


def cancel_test(event_name: str | None) -> Callable[[], bool] | None:
    """A test of whether the client set the Dask Event event_name (it does
    when it stops: interrupted, or a task given to another worker), looked
    up at most every _CANCEL_INTERVAL seconds; None outside a worker."""
    if event_name is None:
        return None
    try:
        from distributed import Event
        event = Event(event_name)
    except (ImportError, ValueError):
        return None
    looked = [time.monotonic()]

    def cancelled() -> bool:
        now = time.monotonic()
        if now - looked[0] < _CANCEL_INTERVAL:
            return False
        looked[0] = now
        try:
            return bool(event.is_set())
        except Exception:  # the scheduler is gone: nobody waits for this task
            return True
    return cancelled


# Bytes of a partition after which the disk is told to start writing them.
_WRITEBACK_STEP = 4 << 20
_DONT_NEED = getattr(os, "POSIX_FADV_DONTNEED", None)


class _Digested:
    """The partition's file as written: each block goes in and into its
    SHA-256. Every _WRITEBACK_STEP bytes the system is asked to start
    writing them to the disk without waiting (on Linux POSIX_FADV_DONTNEED
    starts the write-back of the range and drops the pages already clean),
    so that the partition's fsync waits for its last blocks only, not for
    all of it while the worker's next hl7dump could run."""

    def __init__(self, raw: BinaryIO) -> None:
        self.raw = raw
        self.sha = hashlib.sha256()
        self.written = self.started = 0

    def write(self, data: Any) -> int:
        self.sha.update(data)
        count = self.raw.write(data)
        self.written += count
        if _DONT_NEED is not None and self.written - self.started >= _WRITEBACK_STEP:
            self.raw.flush()
            with contextlib.suppress(OSError):  # a hint the file system may not take
                os.posix_fadvise(self.raw.fileno(), self.started, self.written - self.started,
                                 _DONT_NEED)
            self.started = self.written
        return count


class PartitionWriter:
    """The partition a task writes (the Sink of its run_batch): hl7dump's
    output into raw (the file replacing() gives), gzip-compressed when
    asked, and the SHA-256 of the bytes that land in the file. Its time in
    the file's calls counts against the task's deadline (counting), so that
    a write that does not return on a mount that stopped answering is
    bounded as the rest of the task outside hl7dump is."""

    def __init__(self, raw: BinaryIO, path: str, compression: str | None,
                 counting: Callable[[bool], None] = lambda on: None) -> None:
        self.raw = raw
        self.path = path
        self.compression = compression
        self.counting = counting
        self.stream: Any = None
        self.restart()

    def _guarded(self, action: Callable[[], Any]) -> Any:
        self.counting(True)
        try:
            return action()
        except OSError as error:  # the disk, not hl7dump or its temporary files
            raise OutputError(f"{self.path}: {error.strerror or error}") from None
        finally:
            self.counting(False)

    def restart(self) -> None:
        def begin() -> None:
            if isinstance(self.stream, gzip.GzipFile):
                self.stream.close()  # (its trailer is cut away next)
            self.raw.seek(0)
            self.raw.truncate()
            self.digested = _Digested(self.raw)
            # No name or time in the header: the same input gives the same bytes.
            self.stream = gzip.GzipFile(filename="", mode="wb", compresslevel=6,
                                        fileobj=self.digested,  # type: ignore[call-overload]
                                        mtime=0) if self.compression == "gzip" else self.digested
        self._guarded(begin)

    def write(self, data: memoryview) -> None:
        self._guarded(lambda: self.stream.write(data))

    def finish(self) -> dict[str, Any]:
        """Ends the partition; its identity (see file_identity): the stat
        data of the file as written, which its renaming into place keeps."""
        def end() -> os.stat_result:
            if isinstance(self.stream, gzip.GzipFile):
                self.stream.close()
            self.raw.flush()
            return os.fstat(self.raw.fileno())
        return {**stat_identity(self._guarded(end)), "sha256": self.digested.sha.hexdigest()}


class TaskOutcomes:
    """What a task sends back: the status and message of each of its files,
    in the batch's order (the client has the paths), and the partition's
    identity (file_identity). One object, so that Dask pickles it in one
    piece rather than element by element."""

    __slots__ = ("statuses", "messages", "partition")

    def __init__(self, outcomes: Sequence[Outcome], partition: dict[str, Any]) -> None:
        self.statuses = [o.status for o in outcomes]
        self.messages = [o.message for o in outcomes]
        self.partition = partition


def write_partition(output_dir: str, name: str, paths: Sequence[str], hl7dump: str,
                    args: Sequence[str], compression: str | None = None,
                    timeout: int = DEFAULT_TIMEOUT, stop_event: str | None = None
                    ) -> TaskOutcomes:
    """One task: hl7dump over paths into output_dir/name, written whole or
    not at all (one job: a worker of N threads runs N tasks at once).
    Returns the outcome of every path and the partition's identity; on a
    worker, its time outside hl7dump is counted for task_clocks."""
    final = os.path.join(output_dir, name)
    with _counted(_own_key()) as counting, replacing(final) as raw:
        partition = PartitionWriter(raw, final, compression, counting)
        counting(False)
        outcomes = run_batch(hl7dump, args, paths, into=partition, jobs=1, timeout=timeout,
                             cancelled=cancel_test(stop_event))
        identity = partition.finish()
        counting(True)
    return TaskOutcomes(outcomes, identity)
