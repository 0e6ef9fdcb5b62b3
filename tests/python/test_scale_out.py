#!/usr/bin/env python3
"""Tests of the hl7reader Python package (python/hl7reader) against the built
hl7dump.

Run by ctest, one group (TestCase class) per test, with the environment:
  HL7DUMP         the hl7dump binary (the module is built beside it)
  HL7_CORPUS_DIR  real HL7 files, converted whole by the cluster group
  PYTHONPATH      the repository's python/ folder

The cluster group needs Dask (Debian: python3-distributed, python3-pandas);
without it, or without the corpus, the group exits 77, which ctest reports
as skipped, and says why. What the partitions must hold is what hl7dump
prints for the same files in one process: hl7dump is the reference, the
package only spreads it over workers.
"""

import gzip
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from hl7reader.hl7dump import FAILED, OK, Hl7dumpError, LineSink, run_batch

HL7DUMP = os.environ.get("HL7DUMP", "")
CORPUS = os.environ.get("HL7_CORPUS_DIR", "")
OBX = b"MSH|^~\\&|LAB||||20240101||ORU^R01|1|P|2.5\rOBX|1|NM|GLU^Glucose||5.5\r"


def hl7dump(*args):
    return subprocess.run([HL7DUMP, "--format=json", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False, timeout=120)


def failures(stderr, paths):
    """{file: message} from hl7dump's failure lines about paths (a file
    without HL7 is named too, but it is not a failure)."""
    found = {}
    for line in stderr.decode("utf-8").splitlines():
        if line.endswith(": no HL7 segment"):
            continue
        for path in paths:
            if line.startswith(f"hl7dump: {path}: "):
                found[path] = line[len(f"hl7dump: {path}: "):]
    return found


def partition_lines(output_dir):
    lines = []
    for name in sorted(os.listdir(output_dir)):
        if name.startswith("part-"):
            opener = gzip.open if name.endswith(".gz") else open
            with opener(os.path.join(output_dir, name), "rb") as part:
                lines.extend(part.read().splitlines(keepends=True))
    return lines


def manifest(output_dir):
    with open(os.path.join(output_dir, "manifest.jsonl"), "rb") as f:
        return [json.loads(line) for line in f]


def corpus_files():
    """Every file hl7dump reads for the corpus folder, listed independently."""
    found = []
    for folder, dirs, names in os.walk(CORPUS):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        found.extend(os.path.join(folder, n) for n in names if not n.startswith("."))
    return found


class Cluster(unittest.TestCase):
    """A local cluster of 3 worker processes converts the whole corpus; the
    partitions hold exactly what one hl7dump process prints for it, the
    manifest accounts for every file, and a second run redoes only what is
    missing."""

    @classmethod
    def setUpClass(cls):
        try:
            import distributed
            import pandas  # noqa: F401
        except ImportError as error:
            raise unittest.SkipTest(
                f"Dask is not importable by {sys.executable} ({error}); install "
                "python3-distributed and python3-pandas (Debian)")
        if not CORPUS or not os.path.isdir(CORPUS):
            raise unittest.SkipTest("no corpus folder (HL7_CORPUS_DIR)")
        cls.cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1,
                                               processes=True, dashboard_address=None,
                                               silence_logs=logging.ERROR)
        cls.client = distributed.Client(cls.cluster)
        cls.reference = hl7dump(CORPUS)
        cls.work = tempfile.mkdtemp(prefix="hl7-scale-out-")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def convert(self, output_dir, **options):
        from hl7reader import convert
        return convert([CORPUS], output_dir, client=self.client, hl7dump=HL7DUMP,
                       files_per_task=40, **options)

    def test_corpus_converted_whole_and_restartable(self):
        output = os.path.join(self.work, "plain")
        report = self.convert(output)
        self.assertEqual(self.reference.returncode, 1)  # the corpus has an empty file
        expected = sorted(self.reference.stdout.splitlines(keepends=True))
        self.assertEqual(sorted(partition_lines(output)), expected)

        # The manifest: every file once, failed exactly where hl7dump failed
        # it and with its message, and each converted file in the partition
        # named for it.
        records = manifest(output)
        by_file = {r["file"]: r for r in records}
        self.assertEqual(len(records), len(by_file))
        self.assertEqual(sorted(by_file), sorted(corpus_files()))
        failed = failures(self.reference.stderr, corpus_files())
        empty = [p for p in corpus_files() if os.path.getsize(p) == 0]
        self.assertTrue(empty)
        for path in empty:
            self.assertEqual(failed.get(path), "empty input")
        self.assertEqual({p: r["message"] for p, r in by_file.items() if r["status"] == FAILED},
                         failed)
        self.assertTrue(all(r["status"] in (OK, FAILED) for r in records))
        for path, record in by_file.items():
            if record["status"] == OK:
                self.assertIsNone(record["message"])
                with open(os.path.join(output, record["partition"]), "rb") as part:
                    files = [json.loads(line)["file"] for line in part]
                self.assertIn(path, files)
        names = sorted(n for n in os.listdir(output) if n.startswith("part-"))
        self.assertEqual(len(names), -(-len(by_file) // 40))
        self.assertEqual(sorted(report.written), names)
        self.assertEqual((report.ok, report.failed, report.pending),
                         (len(by_file) - len(failed), len(failed), 0))

        # Again, after one partition is lost: only that one is written, and
        # the others are the very same files (renamed files get new inodes).
        before = {n: os.stat(os.path.join(output, n)) for n in names}
        lost = names[len(names) // 2]
        os.remove(os.path.join(output, lost))
        again = self.convert(output)
        self.assertEqual(again.written, [lost])
        self.assertEqual(sorted(again.skipped), sorted(set(names) - {lost}))
        for name in set(names) - {lost}:
            after = os.stat(os.path.join(output, name))
            self.assertEqual((after.st_ino, after.st_mtime_ns),
                             (before[name].st_ino, before[name].st_mtime_ns))
        self.assertEqual(sorted(partition_lines(output)), expected)
        self.assertEqual(manifest(output), records)
        self.assertEqual([n for n in os.listdir(output) if n.endswith(".tmp")], [])

        # Other settings into the same directory would mix two conversions.
        from hl7reader import ConversionError
        with self.assertRaises(ConversionError):
            self.convert(output, compression="gzip")

    def test_gzip_partitions_hold_the_same_lines(self):
        output = os.path.join(self.work, "gzip")
        self.convert(output, compression="gzip")
        self.assertTrue(all(n.endswith(".jsonl.gz")
                            for n in os.listdir(output) if n.startswith("part-")))
        self.assertEqual(sorted(partition_lines(output)),
                         sorted(self.reference.stdout.splitlines(keepends=True)))

    def test_output_inside_the_input_and_retrying_failed_files(self):
        from hl7reader import convert
        archive = os.path.join(self.work, "archive")
        os.makedirs(archive)
        for name, data in (("a.hl7", OBX), ("b.hl7", b""), ("c.hl7", OBX)):
            with open(os.path.join(archive, name), "wb") as f:
                f.write(data)
        output = os.path.join(archive, "json")

        def run(**options):
            return convert([archive], output, client=self.client, hl7dump=HL7DUMP,
                           files_per_task=2, **options)

        first = run()
        self.assertEqual((first.files, first.ok, first.failed), (3, 2, 1))
        again = run()  # the partitions and the manifest are not inputs
        self.assertEqual((again.files, again.written), (3, []))
        with open(os.path.join(archive, "b.hl7"), "wb") as f:
            f.write(OBX)
        retried = run(retry_failed=True)
        self.assertEqual((retried.written, retried.ok, retried.failed), (["part-00000.jsonl"], 3, 0))

    def test_command_line(self):
        archive = os.path.join(self.work, "cli")
        os.makedirs(archive)
        for name, data in (("a.hl7", OBX), ("empty.hl7", b"")):
            with open(os.path.join(archive, name), "wb") as f:
                f.write(data)
        output = os.path.join(self.work, "cli-out")
        command = [sys.executable, "-m", "hl7reader.dask", "--hl7dump", HL7DUMP]
        done = subprocess.run(command + ["--scheduler", "local:1", "--gzip", archive, output],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"2 files: 1 converted, 1 failed, 0 not done", done.stderr)
        self.assertEqual([(r["file"], r["status"], r["message"]) for r in manifest(output)],
                         [(os.path.join(archive, "a.hl7"), OK, None),
                          (os.path.join(archive, "empty.hl7"), FAILED, "empty input")])
        self.assertEqual(partition_lines(output), hl7dump(os.path.join(archive, "a.hl7")).stdout
                         .splitlines(keepends=True))
        usage = subprocess.run(command + ["--scheduler", "local:x", archive, output],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(usage.returncode, 2)
        self.assertIn(b"local:N needs a number of workers", usage.stderr)

    def test_bag_and_properties_frame(self):
        from hl7reader import DocumentError, properties_frame, read_hl7
        objects = [json.loads(line) for line in self.reference.stdout.splitlines()]
        bag = read_hl7(CORPUS, files_per_task=60, hl7dump=HL7DUMP, errors="skip")
        key = json.dumps
        self.assertEqual(sorted(map(key, bag.compute())), sorted(map(key, objects)))
        with self.assertRaisesRegex(DocumentError, "empty input"):
            read_hl7(CORPUS, files_per_task=60, hl7dump=HL7DUMP).count().compute()

        only = hl7dump("--properties", CORPUS)
        rows = sorted((o["file"], p["key"], str(p["value"]))
                      for o in map(json.loads, only.stdout.splitlines())
                      for p in o["properties"])
        self.assertTrue(rows)
        frame = properties_frame(CORPUS, files_per_task=60, hl7dump=HL7DUMP,
                                 errors="skip").compute()
        self.assertEqual(list(frame.columns), ["file", "key", "value"])
        self.assertEqual(sorted(zip(frame["file"], frame["key"], frame["value"].astype(str))),
                         rows)


class Batches(unittest.TestCase):
    """One batch, one hl7dump process, without a cluster: every file is
    accounted for, a file that crashes hl7dump fails alone, and names that
    look like options or standard input stay file names."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hl7-batch-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_failed_and_crashing_files_are_accounted_for(self):
        good = self.write("good.hl7", OBX)
        crash = self.write("crash.hl7", OBX)
        empty = self.write("empty.hl7", b"")
        other = self.write("other.hl7", OBX.replace(b"5.5", b"6.1"))
        missing = os.path.join(self.work, "missing.hl7")
        # An hl7dump that is killed as soon as it is given crash.hl7.
        wrapper = self.write("crashing-hl7dump", (
            "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *crash.hl7) kill -SEGV $$;; esac; done\n"
            f"exec '{HL7DUMP}' \"$@\"\n").encode())
        os.chmod(wrapper, 0o755)

        sink = LineSink()
        results = run_batch(wrapper, ["--format=json"], [good, crash, empty, other, missing],
                            sink)
        self.assertEqual([(p, s) for p, s, _ in results],
                         [(good, OK), (crash, FAILED), (empty, FAILED), (other, OK),
                          (missing, FAILED)])
        messages = {p: m for p, _, m in results}
        self.assertEqual(messages[crash], "hl7dump was killed by SIGSEGV")
        self.assertEqual(messages[empty], "empty input")
        self.assertEqual(messages[missing], "cannot open: No such file or directory")
        self.assertEqual(sink.lines, hl7dump(good, other).stdout.splitlines(keepends=True))

    def test_names_like_options_are_files(self):
        os.chdir(self.work)
        self.addCleanup(os.chdir, os.path.dirname(self.work))
        for name in ("-", "-p", "--module=x"):
            self.write(name, OBX)
        sink = LineSink()
        results = run_batch(HL7DUMP, ["--format=json"], ["-", "-p", "--module=x"], sink)
        self.assertEqual([s for _, s, _ in results], [OK, OK, OK])
        documents = [json.loads(line) for line in sink.lines]
        self.assertEqual([d["file"] for d in documents], ["./-", "-p", "--module=x"])
        self.assertTrue(all(d["elements"] for d in documents))  # -p did not become --properties

    def test_module_that_does_not_load_fails_the_batch_not_the_files(self):
        path = self.write("good.hl7", OBX)
        # A module that does not load is a setup error of hl7dump (status 2).
        with self.assertRaisesRegex(Hl7dumpError, "exited with status 2"):
            run_batch(HL7DUMP, ["--format=json", "--module=" + os.path.join(self.work, "none.so")],
                      [path, path + "2"], LineSink())


def main():
    if not HL7DUMP or not os.path.exists(HL7DUMP):
        print("HL7DUMP must name the built hl7dump binary", file=sys.stderr)
        return 1
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    skipped = len(result.skipped)
    if skipped and (result.testsRun == 0 or skipped == result.testsRun):
        for _, reason in result.skipped:
            print(f"SKIPPED: {reason}", file=sys.stderr)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
