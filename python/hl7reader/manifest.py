"""The output folder's own files: the manifest, the settings, the lock, and
the partitions' identities.

manifest.jsonl holds one JSON line per file,

    {"file": NAME, "partition": "part-00000.jsonl", "status": "ok",
     "message": null, "resolved": PATH, "stat": [SIZE, MTIME_NS, CTIME_NS, INODE],
     "digest": null}

("resolved": null when it is the file's name),

and one per partition: how many files it holds, and its stat data and
SHA-256 as the task that wrote it found them,

    {"partition": "part-00000.jsonl", "files": N, "size": N, "mtime_ns": N,
     "ino": N, "sha256": HEX}

It is written by the client only, always whole (atomic.replacing). A line
that does not read back is damage, never skipped: the run stops and says
which line.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import re
from json.encoder import encode_basestring_ascii as _quote  # type: ignore[attr-defined]
from typing import Any

from .atomic import TEMPORARY_SUFFIX, OutputError, write_whole
from .hl7dump import FAILED, NO_HL7, OK, PENDING
from .tasks import file_identity

MANIFEST = "manifest.jsonl"
SETTINGS = "conversion.json"
LOCK = ".lock"
SETTINGS_VERSION = 3
STATUSES = (OK, NO_HL7, FAILED, PENDING)
_PARTITION = re.compile(r"part-(\d+)\.jsonl(\.gz)?\Z")
_PARTITION_KEYS = ("files", "size", "mtime_ns", "ino", "sha256")

Record = dict[str, Any]


class ConversionError(RuntimeError):
    """The output directory cannot be used for this conversion."""


def partition_name(index: int, compression: str | None = None) -> str:
    return f"part-{index:05d}.jsonl" + (".gz" if compression == "gzip" else "")


def partition_index(name: Any) -> int | None:
    match = _PARTITION.match(name) if isinstance(name, str) else None
    return int(match.group(1)) if match else None


def file_record(path: str, partition: str | None, status: str, message: str | None = None,
                resolved: str | None = None, stat: list[int] | None = None,
                digest: str | None = None) -> Record:
    return {"file": path, "partition": partition, "status": status, "message": message,
            "resolved": path if resolved is None else resolved, "stat": stat, "digest": digest}


_RECORD_KEYS = ("file", "partition", "status", "message", "resolved", "stat", "digest")


def _string_or_null(value: str | None) -> str:
    return "null" if value is None else _quote(value)


def line(record: Record) -> bytes:
    """One manifest line: json.dumps(record) and a newline (a file record's
    resolved path null when it is its name), the file record spelled out
    (json.dumps is the slow part of writing a large manifest)."""
    if tuple(record) != _RECORD_KEYS:
        return (json.dumps(record) + "\n").encode("ascii")
    stat = record["stat"]
    return ('{"file": ' + _quote(record["file"])
            + ', "partition": ' + _string_or_null(record["partition"])
            + ', "status": ' + _quote(record["status"])
            + ', "message": ' + _string_or_null(record["message"])
            + ', "resolved": ' + ("null" if record["resolved"] == record["file"]
                                  else _quote(record["resolved"]))
            + ', "stat": ' + ("null" if stat is None else "[%d, %d, %d, %d]" % tuple(stat))
            + ', "digest": ' + _string_or_null(record["digest"])
            + "}\n").encode("ascii")


def _checked(value: Any) -> tuple[str, Any] | None:
    """("file", record) or ("partition", (name, identity)) when value is a
    well-formed manifest line, else None."""
    if not isinstance(value, dict):
        return None
    if "file" in value:
        stat = value.get("stat")
        if (tuple(value) == _RECORD_KEYS and isinstance(value["file"], str)
                and isinstance(value["resolved"], (str, type(None)))
                and value["status"] in STATUSES
                and (value["partition"] is None or partition_index(value["partition"]) is not None)
                and (value["message"] is None or isinstance(value["message"], str))
                and (value["digest"] is None or isinstance(value["digest"], str))
                and (stat is None or (isinstance(stat, list) and len(stat) == 4
                                      and all(type(n) is int for n in stat)))):
            return "file", value
        return None
    name = value.get("partition")
    if (partition_index(name) is not None and set(value) == {"partition", *_PARTITION_KEYS}
            and all(type(value[k]) is int for k in _PARTITION_KEYS[:4])
            and isinstance(value["sha256"], str)):
        return "partition", (name, {k: value[k] for k in _PARTITION_KEYS})
    return None


def load(output_dir: str) -> tuple[list[Record], dict[str, dict[str, Any]]]:
    """The file records and {partition: identity} of output_dir's manifest
    (none when there is no manifest). Raises ConversionError naming the
    first line that is not a manifest line."""
    path = os.path.join(output_dir, MANIFEST)
    files: list[Record] = []
    partitions: dict[str, dict[str, Any]] = {}
    try:
        manifest = open(path, "rb")
    except FileNotFoundError:
        return files, partitions
    except OSError as error:
        raise OutputError(f"{path}: {error.strerror or error}") from None
    with manifest:
        data = manifest.read()
    try:
        # One parse for the whole manifest when it is whole (the usual case).
        values = json.loads(b"[" + data[:-1].replace(b"\n", b",") + b"]") if (
            data.endswith(b"\n")) else None
    except ValueError:
        values = None
    if values is not None and len(values) != data.count(b"\n"):
        values = None  # a line of two values: line by line, to name it
    lines = data.splitlines(keepends=True) if values is None else None
    count = len(values) if values is not None else len(lines or ())
    for number in range(count):
        if values is not None:
            found = _checked(values[number])
        else:
            text = lines[number]  # type: ignore[index]
            try:
                found = _checked(json.loads(text)) if text.endswith(b"\n") else None
            except ValueError:
                found = None
        if found is None:
            raise ConversionError(
                f"{path}, line {number + 1}: not a manifest line (the file is damaged); "
                "nothing was changed: move the manifest away and run again to convert "
                "every file again, or convert into another directory")
        if found[0] == "file":
            record = found[1]
            if record["resolved"] is None:
                record["resolved"] = record["file"]
            files.append(record)
        else:
            partitions[found[1][0]] = found[1][1]
    return files, partitions


def read_manifest(output_dir: str | os.PathLike[str]) -> dict[str, Record]:
    """{file: record} from output_dir's manifest. File names that were not
    UTF-8 come back as os.fsdecode gives them (surrogate escapes). Raises
    ConversionError when a line does not read back."""
    return {r["file"]: r for r in load(os.fspath(output_dir))[0]}


def write(output_dir: str, records: dict[str, Record],
          partitions: dict[str, dict[str, Any]]) -> None:
    write_whole(os.path.join(output_dir, MANIFEST),
                b"".join(line({"partition": n, **partitions[n]}) for n in sorted(partitions))
                + b"".join(line(r) for r in records.values()))


def partition_intact(output_dir: str, name: str, identity: dict[str, Any] | None,
                     verify: bool) -> bool:
    """Whether partition name is as its task left it: same size,
    modification time and inode, and with verify the same SHA-256."""
    if identity is None:
        return False
    try:
        found = file_identity(os.path.join(output_dir, name), digest=verify)
    except OSError:
        return False
    return all(found[k] == identity.get(k) for k in found)


class Lock:
    """One conversion at a time in a directory (advisory, where the file
    system supports it)."""

    def __init__(self, output_dir: str) -> None:
        self.path = os.path.join(output_dir, LOCK)
        self.file: Any = None

    def __enter__(self) -> "Lock":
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


def check_settings(output_dir: str, settings: Record) -> bool:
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
        raise ConversionError(f"{path} is not a conversion's settings file; move it away "
                              "and run again to convert every file again") from None
    if earlier != settings:
        changed = sorted(k for k in set(earlier) | set(settings) if earlier.get(k) != settings.get(k))
        raise ConversionError(
            f"{output_dir} holds a conversion made with other settings ({', '.join(changed)}); "
            "convert into another directory, or empty this one first")
    return True


def write_settings(output_dir: str, settings: Record) -> None:
    write_whole(os.path.join(output_dir, SETTINGS),
                (json.dumps(settings, indent=1) + "\n").encode("utf-8"))


def remove_leftovers(output_dir: str, named: set[str] | None = None) -> None:
    """Temporary files of tasks or clients that died (ours: names that begin
    with a dot and end in .tmp; hl7dump's atomic output: .NAME.hl7dump-XXXXXX),
    and, given the partitions the manifest names, every other partition
    (written by a run whose client died before its manifest was written)."""
    with os.scandir(output_dir) as entries:
        for entry in entries:
            temporary = entry.name.startswith(".") and (
                entry.name.endswith(TEMPORARY_SUFFIX) or ".hl7dump-" in entry.name)
            stray = temporary or (named is not None and partition_index(entry.name) is not None
                                  and entry.name not in named)
            if stray and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(entry.path)
