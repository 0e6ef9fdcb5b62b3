"""Dask collections over HL7 files: a bag of hl7dump's JSON objects, and a
dataframe of the document properties. Each partition is one batch of files,
read by one hl7dump process on a worker; the module's output is only
decoded from JSON, never parsed again."""

import json

from .hl7dump import (DEFAULT_FILES_PER_TASK, FAILED, DocumentError, LineSink, batches,
                      expand_inputs, find_hl7dump, hl7dump_arguments, run_batch)

_ERRORS = ("raise", "skip")


def _documents(hl7dump, args, paths, errors):
    """One partition: the JSON objects of paths, in order."""
    sink = LineSink()
    results = run_batch(hl7dump, args, paths, sink)
    if errors == "raise":
        for path, status, message in results:
            if status == FAILED:
                raise DocumentError(path, message)
    return [json.loads(line) for line in sink.lines]


def _plan(paths_or_globs, files_per_task, errors, hl7dump, hl7dump_options):
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    program = find_hl7dump(hl7dump)
    args = hl7dump_arguments(**hl7dump_options)
    files, broken = expand_inputs(paths_or_globs)
    if broken and errors == "raise":
        path, message = broken[0]
        raise DocumentError(path, message)
    return program, args, batches(files, files_per_task)


def read_hl7(paths_or_globs, files_per_task=DEFAULT_FILES_PER_TASK, *, errors="raise",
             hl7dump=None, **hl7dump_options):
    """A Dask bag with one object per document: exactly what
    ``hl7dump --format json`` prints for it, its "file" member included.

    paths_or_globs: files, directories (read recursively) and glob patterns.
    A file hl7dump fails (an empty file, one that cannot be opened) raises
    DocumentError when the bag is computed; with errors="skip" it is left
    out (convert's manifest is the place to keep account of such files).
    hl7dump_options: properties, charset, module, chunk_size.
    """
    import dask
    import dask.bag

    program, args, plan = _plan(paths_or_globs, files_per_task, errors, hl7dump,
                                hl7dump_options)
    read = dask.delayed(_documents, pure=True)
    parts = [read(program, args, paths, errors) for paths in plan]
    if not parts:
        return dask.bag.from_sequence([], npartitions=1)
    return dask.bag.from_delayed(parts)


def _properties(hl7dump, args, paths, errors):
    import pandas

    rows = [(document["file"], p["key"], p["value"])
            for document in _documents(hl7dump, args, paths, errors)
            for p in document.get("properties", ())]
    return pandas.DataFrame(rows, columns=["file", "key", "value"], dtype=object)


def properties_frame(paths_or_globs, files_per_task=DEFAULT_FILES_PER_TASK, *,
                     errors="raise", hl7dump=None, module=None, chunk_size=None):
    """A Dask dataframe of (file, key, value) rows, one per document
    property, from ``hl7dump --format json --properties``; value is None for
    a property without one. errors as for read_hl7."""
    import dask
    import dask.dataframe
    import pandas

    program, args, plan = _plan(paths_or_globs, files_per_task, errors, hl7dump,
                                {"properties": True, "module": module,
                                 "chunk_size": chunk_size})
    meta = pandas.DataFrame({c: pandas.Series(dtype=object) for c in ("file", "key", "value")})
    read = dask.delayed(_properties, pure=True)
    parts = [read(program, args, paths, errors) for paths in plan]
    if not parts:
        return dask.dataframe.from_pandas(meta, npartitions=1)
    return dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)
