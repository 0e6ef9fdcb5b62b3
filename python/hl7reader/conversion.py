"""convert: an archive of HL7 files to JSON Lines partitions, one per Dask task.

The output directory holds

    part-00000.jsonl ...    hl7dump's JSON lines for one batch of files each
                            (part-00000.jsonl.gz ... when gzip-compressed)
    manifest.jsonl          one line per input file: its partition and status
    conversion.json         the settings the partitions were made with

Each worker writes its partition under a temporary name and renames it when
it is whole, so a partition that exists is complete. The manifest is
written by the client only: in full before the tasks start (files of
partitions still to do are "pending"), then one line per file as each task
ends, and in full again at the end. When the same file appears more than
once, its last line holds; that is only so while a conversion runs or after
one that was cut short.

Running convert again over the same directory with the same settings skips
every partition whose manifest lines say it is done, for exactly the files
its batch holds now, and whose file is there; the others are written again.
A file that hl7dump failed is done ("failed", with hl7dump's message), and
is not tried again.
"""

import errno
import json
import os
import threading
import uuid

from .hl7dump import (DEFAULT_FILES_PER_TASK, FAILED, OK, Hl7dumpError, batches,
                      expand_inputs, find_hl7dump, hl7dump_arguments, run_batch)

PENDING = "pending"
MANIFEST = "manifest.jsonl"
SETTINGS = "conversion.json"
LOCK = ".lock"
_SETTINGS_VERSION = 1
_TEMPORARY_SUFFIX = ".tmp"
_OWN_TEMPORARIES = (".part-", f".{MANIFEST}.", f".{SETTINGS}.")


class ConversionError(RuntimeError):
    """The output directory cannot be used for this conversion."""


def partition_name(index, compression=None):
    return f"part-{index:05d}.jsonl" + (".gz" if compression == "gzip" else "")


# ---- On the workers -------------------------------------------------------------------


class _PartitionWriter:
    """Writes one partition under a temporary name; commit() makes it whole
    and renames it, discard() removes it."""

    def __init__(self, path, compression):
        self.path = path
        self.compression = compression
        self.raw = open(path, "xb")
        self.stream = self._open_stream()

    def _open_stream(self):
        if self.compression == "gzip":
            import gzip
            # No name or time in the header: the same input gives the same bytes.
            return gzip.GzipFile(filename="", mode="wb", compresslevel=6, fileobj=self.raw,
                                 mtime=0)
        return self.raw

    def write(self, line):
        self.stream.write(line)

    def reset(self):
        if self.stream is not self.raw:
            self.stream.close()
        self.raw.seek(0)
        self.raw.truncate()
        self.stream = self._open_stream()

    def commit(self, final):
        if self.stream is not self.raw:
            self.stream.close()
        self.raw.flush()
        os.fsync(self.raw.fileno())
        self.raw.close()
        os.replace(self.path, final)

    def discard(self):
        try:
            self.raw.close()
        finally:
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass


def write_partition(output_dir, name, paths, hl7dump, args, compression=None):
    """One task: hl7dump over paths into output_dir/name. Returns the
    [(path, status, message)] of every path."""
    temporary = os.path.join(output_dir, f".{name}.{uuid.uuid4().hex}{_TEMPORARY_SUFFIX}")
    writer = _PartitionWriter(temporary, compression)
    try:
        results = run_batch(hl7dump, args, paths, writer)
        writer.commit(os.path.join(output_dir, name))
    except BaseException:
        writer.discard()
        raise
    return results


# ---- The manifest ---------------------------------------------------------------------


def _record(path, partition, status, message=None):
    return {"file": path, "partition": partition, "status": status, "message": message}


def _line(record):
    return (json.dumps(record) + "\n").encode("utf-8")


def read_manifest(output_dir):
    """{file: record} from output_dir's manifest, the last line of each file
    winning. A line cut short by a client that died while writing it is
    left out."""
    records = {}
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


def _write_whole(path, data):
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.{uuid.uuid4().hex}{_TEMPORARY_SUFFIX}")
    with open(temporary, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


def _write_manifest(output_dir, records):
    _write_whole(os.path.join(output_dir, MANIFEST), b"".join(_line(r) for r in records.values()))


def _complete(output_dir, name, paths, previous, members, retry_failed):
    """True when the last run left partition name done for exactly paths."""
    if members.get(name, set()) != set(paths):
        return False
    done = (OK,) if retry_failed else (OK, FAILED)
    if any(previous[p]["status"] not in done for p in paths):
        return False
    return os.path.isfile(os.path.join(output_dir, name))


class _Lock:
    """One conversion at a time in a directory (advisory, where the file
    system supports it)."""

    def __init__(self, output_dir):
        self.path = os.path.join(output_dir, LOCK)
        self.file = None

    def __enter__(self):
        self.file = open(self.path, "a")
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

    def __exit__(self, *exc):
        self.file.close()


def _check_settings(output_dir, settings):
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


def _remove_leftovers(output_dir, previous, plan_names):
    """Removes temporary files of tasks that died, and partitions an earlier
    run wrote for batches that no longer exist (the inputs shrank)."""
    with os.scandir(output_dir) as entries:
        for entry in entries:
            if entry.name.startswith(_OWN_TEMPORARIES) and entry.name.endswith(_TEMPORARY_SUFFIX):
                os.remove(entry.path)
    for record in previous.values():
        name = record.get("partition")
        if name and name not in plan_names and name.startswith("part-") and "/" not in name:
            try:
                os.remove(os.path.join(output_dir, name))
            except FileNotFoundError:
                pass


# ---- The client -----------------------------------------------------------------------


class ConvertReport:
    """What a convert run did."""

    def __init__(self, output_dir, records, written, skipped):
        self.output_dir = output_dir
        self.manifest = os.path.join(output_dir, MANIFEST)
        self.files = len(records)
        statuses = [r["status"] for r in records.values()]
        self.ok = statuses.count(OK)
        self.failed = statuses.count(FAILED)
        self.pending = statuses.count(PENDING)
        # Why tasks did not finish, each reason once (the manifest has them all).
        self.errors = list(dict.fromkeys(
            r["message"] for r in records.values() if r["status"] == PENDING and r["message"]))[:5]
        self.written = written  # partition names written by this run
        self.skipped = skipped  # partition names already done

    @property
    def complete(self):
        return self.pending == 0

    def __str__(self):
        text = (f"{self.files} files: {self.ok} converted, {self.failed} failed, "
                f"{self.pending} not done; partitions: {len(self.written)} written, "
                f"{len(self.skipped)} already done")
        if self.failed or self.pending:
            text += f"; see {self.manifest}"
        return text


def _default_client():
    from distributed import get_client
    try:
        return get_client()
    except ValueError:
        raise ValueError("convert needs a Dask client: create one (distributed.Client(...)) "
                         "or pass client=") from None


def _check_workers(client, program):
    """Fails early, and says why, when the workers cannot run the tasks: a
    worker that cannot import this package dies on its first task, and the
    conversion would wait for ever. Only standard library functions are sent."""
    import importlib.util

    lacking = [w for w, found in client.run(importlib.util.find_spec, __package__).items()
               if found is None]
    if lacking:
        raise ConversionError(f"the workers {', '.join(sorted(lacking))} cannot import "
                              f"{__package__}: put its folder (python/) on their PYTHONPATH")
    lacking = [w for w, ok in client.run(os.access, program, os.X_OK).items() if not ok]
    if lacking:
        raise ConversionError(f"the workers {', '.join(sorted(lacking))} have no {program}: "
                              "install hl7dump at the same path on every worker")


def _plan(output_dir, plan, broken, settings, retry_failed):
    """Sorts the batches into those an earlier run left done and those to
    write. Returns (records, todo, skipped): records holds every file's
    line for the manifest, "pending" for the files of todo."""
    previous = read_manifest(output_dir) if _check_settings(output_dir, settings) else {}
    members = {}
    for path, record in previous.items():
        members.setdefault(record.get("partition"), set()).add(path)
    _remove_leftovers(output_dir, previous, {name for name, _ in plan})

    records = {}
    todo, skipped = [], []
    for name, paths in plan:
        if _complete(output_dir, name, paths, previous, members, retry_failed):
            skipped.append(name)
            for path in paths:
                records[path] = previous[path]
        else:
            todo.append((name, paths))
            for path in paths:
                records[path] = _record(path, name, PENDING)
    for path, message in broken:
        records[path] = _record(path, None, FAILED, message)
    return records, todo, skipped


def _run(client, output_dir, todo, records, progress, **task):
    """Submits one task per batch of todo and records each file as its task
    ends, in records and as lines appended to the manifest. Returns the
    names of the partitions written."""
    from distributed import as_completed

    token = uuid.uuid4().hex[:8]
    futures = client.map(write_partition, [output_dir] * len(todo), [n for n, _ in todo],
                         [p for _, p in todo], **task,
                         key=[f"hl7-convert-{n.split('.')[0]}-{token}" for n, _ in todo],
                         pure=False)
    batch_of = {f.key: item for f, item in zip(futures, todo)}
    bar = _start_progress(futures) if progress else None
    written = []
    with open(os.path.join(output_dir, MANIFEST), "ab") as journal:
        for future in as_completed(futures):
            name, paths = batch_of[future.key]
            try:
                done = [_record(p, name, status, message)
                        for p, status, message in future.result()]
                written.append(name)
            except Hl7dumpError as error:
                done = [_record(p, name, PENDING, str(error)) for p in paths]
            except Exception as error:  # the task died: retried by the next run
                message = f"not converted: {type(error).__name__}: {error}"
                done = [_record(p, name, PENDING, message) for p in paths]
            for record in done:
                records[record["file"]] = record
            journal.write(b"".join(_line(r) for r in done))
            journal.flush()
    if bar is not None:
        bar.join()
    return written


def convert(inputs, output_dir, *, client=None, files_per_task=DEFAULT_FILES_PER_TASK,
            compression=None, hl7dump=None, progress=False, retry_failed=False,
            **hl7dump_options):
    """Converts inputs (files, directories, glob patterns) into JSON Lines
    partitions in output_dir, one Dask task and one hl7dump process per
    files_per_task files, and writes the manifest. compression is None or
    "gzip"; hl7dump_options are properties, charset, module, chunk_size.
    Files inside output_dir are never inputs. Partitions already done by an
    earlier run with the same settings are kept; with retry_failed, those
    holding a failed file are written again. Returns a ConvertReport."""
    if compression not in (None, "gzip"):
        raise ValueError(f"unknown compression {compression!r} (None or 'gzip')")
    if files_per_task < 1:
        raise ValueError("files_per_task must be at least 1")
    program = find_hl7dump(hl7dump)
    args = hl7dump_arguments(**hl7dump_options)
    client = client or _default_client()
    _check_workers(client, program)
    output_dir = os.path.abspath(os.fspath(output_dir))
    files, broken = expand_inputs(inputs)
    # An output directory inside an input one: its partitions are no input.
    inside = output_dir.rstrip(os.sep) + os.sep
    files = [f for f in files if not os.path.abspath(f).startswith(inside)]
    plan = [(partition_name(i, compression), batch)
            for i, batch in enumerate(batches(files, files_per_task))]
    os.makedirs(output_dir, exist_ok=True)
    settings = {"version": _SETTINGS_VERSION, "hl7dump_arguments": args,
                "compression": compression, "files_per_task": files_per_task}

    with _Lock(output_dir):
        records, todo, skipped = _plan(output_dir, plan, broken, settings, retry_failed)
        _write_whole(os.path.join(output_dir, SETTINGS),
                     (json.dumps(settings, indent=1) + "\n").encode("utf-8"))
        _write_manifest(output_dir, records)
        written = []
        try:
            if todo:
                written = _run(client, output_dir, todo, records, progress, hl7dump=program,
                               args=args, compression=compression)
        finally:
            _write_manifest(output_dir, records)
    return ConvertReport(output_dir, records, written, skipped)


def _start_progress(futures):
    """Dask's text progress bar, drawn from its own thread while the client
    records the tasks as they end."""
    from distributed import progress

    thread = threading.Thread(target=progress, args=(futures,), daemon=True)
    thread.start()
    return thread
