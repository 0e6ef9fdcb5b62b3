"""The one way this package writes a file that others read: whole or not at
all. Standard library only (the workers use it too)."""

from __future__ import annotations

import contextlib
import hashlib
import os
import uuid
from typing import BinaryIO, Iterator

# Every temporary file this package leaves beside its target ends so; a run
# that finds one left by a process that died removes it.
TEMPORARY_SUFFIX = ".tmp"


class TransientError(RuntimeError):
    """A fault of the machine, not of a file (a full disk, an I/O error, too
    many open files, memory, a stopped or killed process): the work is not
    done, and the same work again can finish it."""


class OutputError(TransientError):
    """The output could not be written (a full disk, an I/O error); the
    message names the path and the cause. Running again finishes the work."""


def temporary_name(path: str, tag: str = "") -> str:
    """A name beside path for a temporary file of its own: a dot first (so
    that no listing of inputs takes it), unique, TEMPORARY_SUFFIX last."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{tag}{uuid.uuid4().hex}{TEMPORARY_SUFFIX}")


@contextlib.contextmanager
def replacing(path: str) -> Iterator[BinaryIO]:
    """A file to write that replaces path only when the block ends without an
    error: a temporary file beside it, flushed to the disk, renamed over it.
    It is created as any new file is (mode 0666 less the umask, as hl7dump
    creates its output), so that everything in a folder written here has one
    mode. On any error the temporary file is removed and path keeps what it
    held; an OSError becomes an OutputError naming path and the cause."""
    temporary = temporary_name(path)
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0),
                     0o666)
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


def write_whole(path: str, data: bytes) -> None:
    """data into path, atomically (see replacing)."""
    with replacing(path) as out:
        out.write(data)


def sha256_of(f: BinaryIO) -> str:
    """The SHA-256 of what is left to read of f, read in blocks of 1 MiB."""
    sha = hashlib.sha256()
    for block in iter(lambda: f.read(1 << 20), b""):
        sha.update(block)
    return sha.hexdigest()
