"""What runs on the workers: one task writes one partition with one hl7dump
process and sends back each file's outcome and the partition's identity
(its stat data and digest, which the manifest keeps so that no later run
trusts a partition that changed). Dask is reached through its public API
only (get_worker, Event)."""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import time
from typing import Any, Callable, Sequence

from .atomic import replacing, temporary_name
from .hl7dump import DEFAULT_TIMEOUT, Outcome, run_batch

# A task looks whether it was cancelled at most this often (each look is a
# round trip to the scheduler).
_CANCEL_INTERVAL = 2.0


def file_identity(path: str, digest: bool = True) -> dict[str, Any]:
    """A written file's stat data (size, modification time in nanoseconds,
    inode) and, with digest, the SHA-256 of its bytes, read through one open
    file so that both describe the same file."""
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        identity: dict[str, Any] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns,
                                    "ino": st.st_ino}
        if digest:
            sha = hashlib.sha256()
            for block in iter(lambda: f.read(1 << 20), b""):
                sha.update(block)
            identity["sha256"] = sha.hexdigest()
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


def _gzip_into(plain: str, final: str) -> None:
    """plain compressed into final (atomically); plain is removed."""
    import gzip
    try:
        # No name or time in the header: the same input gives the same bytes.
        with replacing(final) as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=6,
                                                     fileobj=raw, mtime=0) as stream, \
                open(plain, "rb") as source:
            shutil.copyfileobj(source, stream, 1 << 20)
    finally:
        with contextlib.suppress(OSError):
            os.remove(plain)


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
    """One task: hl7dump over paths into output_dir/name (one job: a worker
    of N threads runs N tasks at once). Returns the outcome of every path
    and the partition's identity."""
    final = os.path.join(output_dir, name)
    target = temporary_name(final, "plain.") if compression == "gzip" else final
    try:
        outcomes = run_batch(hl7dump, args, paths, output=target, jobs=1, timeout=timeout,
                             cancelled=cancel_test(stop_event))
    except BaseException:
        if target != final:
            with contextlib.suppress(OSError):
                os.remove(target)
        raise
    if target != final:
        _gzip_into(target, final)
    return TaskOutcomes(outcomes, file_identity(final))
