"""The files as they are now, and the plan of a run: which partitions an
earlier run left true, which to write again, which files are new.

A file is known by its resolved path (symbolic links and "." and ".."
resolved), so that the archive named another way is the same archive. It
counts as unchanged when its stat data (size, modification time and change
time in nanoseconds, inode; of the file a symbolic link leads to) are those
recorded when it was converted, as git's index and rsync judge files. A
file whose modification or change time lay within RACY_WINDOW_NS of the
moment its stat data were taken could be written again within the same
timestamp and keep them: for such a file the SHA-256 of its bytes is
recorded too, and it counts as unchanged only while its bytes give the same
digest (git's "racy" entries). Once its times lie further back than that,
the digest has done its work and is dropped.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import stat as stat_module
import time
from typing import Any, NamedTuple

from .atomic import sha256_of
from .hl7dump import FAILED, NO_HL7, OK, PENDING, Listing, balanced_batches, batches
from .manifest import (Record, file_record, partition_index, partition_intact, partition_name)

# Timestamps closer than this to the moment they were read may not tell a
# later write apart (file systems keep times in steps of up to 2 s).
RACY_WINDOW_NS = 2_000_000_000
# New files are cut into this many tasks per worker thread by default, of
# 1 to 256 MiB each.
TASKS_PER_THREAD = 4
_SMALLEST_SHARE, _LARGEST_SHARE = 1 << 20, 256 << 20


class Entry(NamedTuple):
    """One file as it is now: the name it was listed by, its resolved path,
    and its stat data [size, mtime_ns, ctime_ns, inode] (None when it
    cannot be read), and whether it is a regular file."""

    name: str
    resolved: str
    stat: list[int] | None
    regular: bool


def _ids(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


class Survey:
    """The listed files' stat data, taken once, in listing order; files
    inside output_dir (compared by device and inode, however it is named)
    are left out, and a file reached by two names is taken once, by the
    first."""

    def __init__(self, listing: Listing, output_dir: str | None = None) -> None:
        self.started_ns = time.time_ns()
        self.entries: dict[str, Entry] = {}
        self.broken = listing.broken
        self.notes = listing.notes
        self._output = _ids(output_dir) if output_dir is not None else None
        self._folders: dict[str, tuple[str, bool]] = {}
        self._inside: dict[str, bool] = {}
        entries = self.entries
        lstat, is_link, is_regular = os.lstat, stat_module.S_ISLNK, stat_module.S_ISREG
        make = tuple.__new__  # Entry(...) without its Python-level __new__
        # The common case spelled out (one lstat, one look-up of the folder):
        # tens of thousands of files a second more.
        for name in listing.files:
            folder, _, base = name.rpartition(os.sep)
            known = self._folders.get(folder)
            if known is None:
                known = self._folders[folder] = self._folder(folder)
            try:
                st = lstat(name)
            except OSError:
                st = None
            if st is not None and not is_link(st.st_mode):
                if known[1]:
                    continue
                resolved = known[0] + base
                if resolved not in entries:
                    entries[resolved] = make(Entry, (name, resolved, [
                        st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino],
                        is_regular(st.st_mode)))
                continue
            entry = self._odd_entry(name, known)
            if entry is not None and entry.resolved not in entries:
                entries[entry.resolved] = entry

    def parts(self) -> tuple[Any, ...]:
        """The survey as plain data (marshal can carry it), for restored()."""
        return (self.started_ns, [tuple(e) for e in self.entries.values()], self.broken,
                self.notes)

    @classmethod
    def restored(cls, parts: tuple[Any, ...]) -> "Survey":
        """The Survey whose parts() these are (made in another process)."""
        survey = cls(Listing([], [], []))
        survey.started_ns, entries, broken, notes = parts
        survey.entries = {e[1]: Entry(*e) for e in entries}
        survey.broken = [(path, message) for path, message in broken]
        survey.notes = list(notes)
        return survey

    def _folder(self, folder: str) -> tuple[str, bool]:
        """folder resolved (with a separator after it), and whether it is
        output_dir or below it."""
        resolved = os.path.realpath(folder or os.sep)
        return resolved.rstrip(os.sep) + os.sep, self._within_output(resolved)

    def _within_output(self, folder: str) -> bool:
        """Whether the resolved folder is output_dir or below it."""
        if self._output is None:
            return False
        known = self._inside.get(folder)
        if known is None:
            parent = os.path.dirname(folder)
            known = _ids(folder) == self._output or (parent != folder
                                                     and self._within_output(parent))
            self._inside[folder] = known
        return known

    def _odd_entry(self, name: str, folder: tuple[str, bool]) -> Entry | None:
        """A symbolic link (known by what it leads to), or a name that
        cannot be read (gone, or a link that leads nowhere: hl7dump says why)."""
        try:
            resolved = os.path.realpath(name)
            st = os.stat(name)
        except OSError:
            resolved = folder[0] + os.path.basename(name)
            if folder[1]:
                return None
            return Entry(name, resolved, None, False)
        if self._within_output(os.path.dirname(resolved)):
            return None
        return Entry(name, resolved, [st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino],
                     stat_module.S_ISREG(st.st_mode))

    def racy(self, entry: Entry) -> bool:
        """Whether entry's times are too close to when they were read to
        tell a later write apart."""
        return entry.stat is not None and max(entry.stat[1], entry.stat[2]) > (
            self.started_ns - RACY_WINDOW_NS)

    def digest(self, entry: Entry) -> str | None:
        """The SHA-256 of a racy regular file's bytes, else None."""
        if not (entry.regular and self.racy(entry)):
            return None
        return self._content(entry)

    @staticmethod
    def _content(entry: Entry) -> str:
        """The SHA-256 of entry's bytes."""
        try:
            with open(entry.name, "rb") as f:
                return sha256_of(f)
        except OSError:
            return "unreadable"  # matches no digest: read again next time

    def unchanged(self, record: Record, entry: Entry) -> bool:
        """Whether entry is the file record was converted from: the same
        stat data, and for a racy record the same digest. A file whose
        times are too recent and that has no digest to tell (not a regular
        file) counts as changed."""
        if record["stat"] != entry.stat:
            return False
        if record["digest"] is not None:
            return entry.regular and self._content(entry) == record["digest"]
        return not self.racy(entry)

    def sizes(self, entries: list[Entry]) -> list[int]:
        return [e.stat[0] if e.stat is not None and e.regular else 0 for e in entries]


def cut(names: list[str], sizes: list[int], files_per_task: int, bytes_per_task: int | None,
        threads: int) -> list[list[str]]:
    """names cut into batches: of at most files_per_task files and about
    bytes_per_task bytes when that is given, else TASKS_PER_THREAD tasks per
    worker thread of about equal bytes, 1 to 256 MiB each, so that large
    files spread over the workers and every round of tasks is full."""
    if bytes_per_task is not None:
        return batches(names, files_per_task, bytes_per_task, sizes)
    total = sum(sizes)
    share = max(_SMALLEST_SHARE, min(_LARGEST_SHARE, total / max(1, TASKS_PER_THREAD * threads)))
    return balanced_batches(names, sizes, max(1, round(total / share)), files_per_task)


def _done(status: str, retry_failed: bool) -> bool:
    return status in ((OK, NO_HL7) if retry_failed else (OK, NO_HL7, FAILED))


class Plan:
    """What a run does. records: the manifest's file records, partition by
    partition, keyed by resolved path (the tasks fill in the outcomes);
    todo: (partition, names, their records' keys) to write; kept: partitions left as they are, with their identities;
    dropped: partitions of files that are all gone, to delete; removed and
    changed: files of earlier runs that left or changed; damaged:
    partitions that differ from what their task wrote."""

    def __init__(self) -> None:
        self.records: dict[str, Record] = {}
        self.todo: list[tuple[str, list[str], list[str]]] = []
        self.kept: dict[str, dict[str, Any]] = {}
        self.dropped: list[str] = []
        self.removed: list[str] = []
        self.changed: list[str] = []
        self.damaged: list[str] = []
        # Whether the manifest of this plan is the earlier one, line for line.
        self.as_before = False


def make_plan(survey: Survey, output_dir: str, previous: list[Record],
              identities: dict[str, dict[str, Any]], *, compression: str | None,
              files_per_task: int, bytes_per_task: int | None, threads: int,
              retry_failed: bool, verify: bool) -> Plan:
    """The plan of a run over survey, given the manifest's file records
    (previous) and partition identities of the run before."""
    plan = Plan()
    members: dict[str, list[Record]] = {}
    for record in previous:
        if record["partition"] is not None:
            members.setdefault(record["partition"], []).append(record)
    last = -1
    digests_dropped = False
    for name in sorted(set(members) | set(identities), key=lambda n: partition_index(n) or 0):
        last = max(last, partition_index(name) or 0)
        held = members.get(name, [])
        staying: list[tuple[Record, Entry]] = []
        rewrite = False
        for record in held:
            entry = survey.entries.get(record["resolved"])
            if entry is None:
                plan.removed.append(record["file"])
                rewrite = True
            elif not survey.unchanged(record, entry):
                plan.changed.append(entry.name)
                rewrite = True
                staying.append((record, entry))
            else:
                rewrite = rewrite or not _done(record["status"], retry_failed)
                staying.append((record, entry))
        if not staying:
            plan.dropped.append(name)
            continue
        identity = identities.get(name)
        if not rewrite and (identity is None or identity.get("files") != len(held)
                            or not partition_intact(output_dir, name, identity, verify)):
            plan.damaged.append(name)
            rewrite = True
        if rewrite:
            plan.todo.append((name, [entry.name for _, entry in staying],
                              [entry.resolved for _, entry in staying]))
            for _, entry in staying:
                plan.records[entry.resolved] = _pending(survey, entry, name)
        else:
            plan.kept[name] = identity  # type: ignore[assignment]
            for record, entry in staying:
                if record["digest"] is not None and not survey.racy(entry):
                    record = {**record, "digest": None}
                    digests_dropped = True
                plan.records[entry.resolved] = record

    new = [e for r, e in survey.entries.items() if r not in plan.records]
    if new:
        entries = iter(new)
        for batch in cut([e.name for e in new], survey.sizes(new), files_per_task,
                         bytes_per_task, threads):
            last += 1
            name = partition_name(last, compression)
            taken = list(itertools.islice(entries, len(batch)))
            plan.todo.append((name, batch, [entry.resolved for entry in taken]))
            for entry in taken:
                plan.records[entry.resolved] = _pending(survey, entry, name)
    for path, message in survey.broken:
        plan.records[path] = file_record(path, None, FAILED, message)
    plan.as_before = not (plan.todo or plan.dropped or plan.removed or digests_dropped
                          or identities.keys() - plan.kept.keys()
                          or len(plan.records) != len(previous)
                          or set(survey.broken) != {(r["file"], r["message"]) for r in previous
                                                    if r["partition"] is None})
    return plan


def _pending(survey: Survey, entry: Entry, partition: str) -> Record:
    return file_record(entry.name, partition, PENDING, "not converted yet", entry.resolved,
                       entry.stat, survey.digest(entry))


def remove_dropped(output_dir: str, plan: Plan) -> None:
    for name in plan.dropped:
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(output_dir, name))
