"""Dask collections over HL7 files: a bag of hl7dump's JSON objects, and a
dataframe of the document properties. Each partition is one batch of files,
read by one hl7dump process on a worker; the module's output is only
decoded from JSON, never parsed again."""

from __future__ import annotations

import json
import os
import re
import tempfile
from typing import Any, Iterable

from .atomic import TransientError
from .hl7dump import (DEFAULT_FILES_PER_TASK, DEFAULT_TIMEOUT, FAILED, PENDING, DocumentError,
                      find_hl7dump, hl7dump_arguments, list_inputs, run_batch)
from .plan import Survey, cut

_ERRORS = ("raise", "skip")
_MESSAGE_KEY = re.compile(r"msg(\d+):(.*)\Z", re.DOTALL)
PROPERTY_COLUMNS = ("file", "message", "key", "value")


def _documents(hl7dump: str, args: list[str], paths: list[str], errors: str,
               timeout: int) -> list[dict[str, Any]]:
    """One partition: the JSON objects of paths, in order. A file left
    pending by a fault of the machine raises TransientError whatever errors
    says: the partition is not complete."""
    with tempfile.TemporaryFile() as out:
        outcomes = run_batch(hl7dump, args, paths, timeout=timeout, stdout=out.fileno())
        for outcome in outcomes:
            if outcome.status == PENDING:
                raise TransientError(f"{outcome.path}: {outcome.message}")
            if outcome.status == FAILED and errors == "raise":
                raise DocumentError(outcome.path, outcome.message or "failed")
        out.seek(0)
        return [json.loads(line) for line in out]


def _plan(paths_or_globs: Any, files_per_task: int, errors: str, hl7dump: Any,
          hl7dump_options: dict[str, Any]) -> tuple[str, list[str], list[list[str]]]:
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    program = find_hl7dump(hl7dump)
    args = hl7dump_arguments(**hl7dump_options)
    listing = list_inputs(program, paths_or_globs)
    if listing.broken and errors == "raise":
        path, message = listing.broken[0]
        raise DocumentError(path, message)
    survey = Survey(listing)
    entries = list(survey.entries.values())
    return program, args, cut([e.name for e in entries], survey.sizes(entries), files_per_task,
                              None, _threads())


def _threads() -> int:
    """The worker threads of the Dask client in use, else this machine's cores."""
    try:
        from distributed import get_client
        return max(1, sum(get_client().nthreads().values()))
    except (ImportError, ValueError):
        return os.cpu_count() or 1


def read_hl7(paths_or_globs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
             files_per_task: int = DEFAULT_FILES_PER_TASK, *, errors: str = "raise",
             hl7dump: str | os.PathLike[str] | None = None, timeout: int = DEFAULT_TIMEOUT,
             **hl7dump_options: Any) -> Any:
    """A Dask bag with one object per document: exactly what
    ``hl7dump --format json`` prints for it, its "file" member included.

    paths_or_globs: files, directories (read recursively) and glob patterns.
    A file hl7dump fails (an empty file, one that cannot be opened, one that
    timed out) raises DocumentError when the bag is computed; with
    errors="skip" it is left out (convert's manifest is the place to keep
    account of such files). A file without any HL7 segment is not a failure:
    its object has no elements. hl7dump_options: properties, charset,
    module, chunk_size.
    """
    import dask
    import dask.bag

    program, args, plan = _plan(paths_or_globs, files_per_task, errors, hl7dump,
                                hl7dump_options)
    read = dask.delayed(_documents, pure=True)
    parts = [read(program, args, paths, errors, int(timeout)) for paths in plan]
    if not parts:
        return dask.bag.from_sequence([], npartitions=1)
    return dask.bag.from_delayed(parts)


def split_property_key(key: str) -> tuple[int | None, str]:
    """(message number, plain key) of a property key: a batch file's keys
    are "msgN:KEY", one set per message, N counting from 1 (0 for segments
    between the file header and the first MSH); a plain file's keys have no
    number (None)."""
    match = _MESSAGE_KEY.match(key)
    if match:
        return int(match.group(1)), match.group(2)
    return None, key


def _properties(hl7dump: str, args: list[str], paths: list[str], errors: str,
                timeout: int) -> Any:
    import pandas

    rows: list[tuple[Any, ...]] = []
    for document in _documents(hl7dump, args, paths, errors, timeout):
        parsed = [(*split_property_key(p["key"]), p["value"])
                  for p in document.get("properties", ())]
        # Message 1, 2, ... 10 in numeric order; a plain file's keys as given.
        parsed.sort(key=lambda row: -1 if row[0] is None else row[0])
        rows.extend((document["file"], *row) for row in parsed)
    frame = pandas.DataFrame(rows, columns=list(PROPERTY_COLUMNS), dtype=object)
    frame["message"] = frame["message"].astype("Int64")
    return frame


def properties_frame(paths_or_globs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
                     files_per_task: int = DEFAULT_FILES_PER_TASK, *, errors: str = "raise",
                     hl7dump: str | os.PathLike[str] | None = None,
                     module: str | os.PathLike[str] | None = None,
                     chunk_size: int | None = None, timeout: int = DEFAULT_TIMEOUT) -> Any:
    """A Dask dataframe of (file, message, key, value) rows, one per document
    property, from ``hl7dump --format json --properties``.

    A file with batch lines (FHS/BHS) has one set of properties per message:
    message is its number (1, 2, ..., 0 for segments before the first MSH;
    an integer column, so it sorts numerically) and key the plain key ("MSH--Message Type"), with the
    "msgN:" prefix taken off. A plain file has one set: message is <NA>, and
    when it holds several messages its properties are those of its last
    message, as the module keeps them. value is None for a property without
    one. errors as for read_hl7.
    """
    import dask
    import dask.dataframe
    import pandas

    program, args, plan = _plan(paths_or_globs, files_per_task, errors, hl7dump,
                                {"properties": True, "module": module,
                                 "chunk_size": chunk_size})
    meta = pandas.DataFrame({"file": pandas.Series(dtype=object),
                             "message": pandas.Series(dtype="Int64"),
                             "key": pandas.Series(dtype=object),
                             "value": pandas.Series(dtype=object)})
    read = dask.delayed(_properties, pure=True)
    parts = [read(program, args, paths, errors, int(timeout)) for paths in plan]
    if not parts:
        return dask.dataframe.from_pandas(meta, npartitions=1)
    return dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)
