#!/usr/bin/env python3
"""Tests of the built hl7dump binary.

Run by ctest, one group (TestCase class) per test, with the environment:
  HL7DUMP              the hl7dump binary (the module is built beside it)
  HL7DUMP_FAKE_MODULE  a stand-in module that fails on request (fake_reader.c)
  HL7_CORPUS_DIR       real HL7 files for the corpus group (optional)
  HL7_SOURCE_DIR       the repository, for samples/ and docs/
  HL7DUMP_GZIP         0 when hl7dump was built without zlib (no gzip input)
  HL7_SANITIZE         the sanitizers hl7dump was built with (optional)

Expected outputs in expected/ are written by hand from the fixtures in
fixtures/ and the labels, element structure and properties the module is
designed to produce. A group whose every test is skipped exits with 77, which
ctest reports as skipped.
"""

import gzip
import json
import os
import stat
import pty
import re
import random
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
EXPECTED = os.path.join(HERE, "expected")
HL7DUMP = os.environ.get("HL7DUMP", "")
FAKE_MODULE = os.environ.get("HL7DUMP_FAKE_MODULE", "")
CORPUS = os.environ.get("HL7_CORPUS_DIR", "")
SOURCE = os.environ.get("HL7_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
SAMPLES = os.path.join(SOURCE, "samples")
GZIP = os.environ.get("HL7DUMP_GZIP", "1") != "0"
SANITIZE = os.environ.get("HL7_SANITIZE", "")

TRY_HELP = "Try 'hl7dump --help' for more information."
ASCII_DECODING = "UTF-8, else ISO-8859-1"


def run(args, cwd=FIXTURES, stdin=None, input=None, env=None):
    """Runs hl7dump; stdout and stderr come back as bytes."""
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.pop("HL7FAKE_FAIL", None)
    if env:
        full_env.update(env)
    return subprocess.run([HL7DUMP] + list(args), cwd=cwd, stdin=stdin, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                          timeout=120)


def expected(name):
    with open(os.path.join(EXPECTED, name), "rb") as f:
        return f.read()


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def ordered_json(text):
    """JSON with every object as a list of (key, value) pairs, so that
    comparing two documents also compares their member order."""
    return json.loads(text, object_pairs_hook=list)


def json_lines(stdout):
    lines = stdout.decode("utf-8").splitlines()
    return [json.loads(line) for line in lines]


def find(elements, name):
    """The elements called name in a JSON element list, in order."""
    return [e for e in elements if e["name"] == name]


def field(segment, label):
    found = find(segment["elements"], label)
    return found[0]["text"] if found else None


class Hl7DumpCase(unittest.TestCase):
    maxDiff = None

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        self.assertEqual(result.stderr, b"")

    def assertJq(self, data):
        if shutil.which("jq") is None:
            self.fail("jq is not installed")
        checked = subprocess.run(["jq", "-c", "."], input=data, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.assertEqual(checked.returncode, 0, checked.stderr.decode("utf-8", "replace"))
        self.assertEqual(len(checked.stdout.splitlines()), len(data.splitlines()))

    def assertWellFormedXml(self, data):
        if shutil.which("xmllint") is None:
            self.fail("xmllint is not installed (libxml2-utils)")
        checked = subprocess.run(["xmllint", "--noout", "-"], input=data,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(checked.returncode, 0, checked.stderr.decode("utf-8", "replace"))

    def xpath(self, data, expression):
        checked = subprocess.run(["xmllint", "--xpath", expression, "-"], input=data,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(checked.returncode, 0, checked.stderr.decode("utf-8", "replace"))
        return checked.stdout.decode("utf-8").strip()


# ---- Output formats ------------------------------------------------------------


class TextFormat(Hl7DumpCase):
    def test_tree_properties_and_charset(self):
        result = run(["obx_nte.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout.decode("utf-8"), expected("obx_nte.txt").decode("utf-8"))

    def test_text_is_the_default_format(self):
        self.assertEqual(run(["obx_nte.hl7"]).stdout, run(["--format", "text", "obx_nte.hl7"]).stdout)

    def test_quotes_markup_and_controls(self):
        # Control characters (here SOH and ESC) are shown as U+FFFD so that a
        # file cannot drive the terminal; TAB stays.
        result = run(["unusual_chars.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("unusual_chars.txt"))

    def test_document_without_records(self):
        result = run(["no_records.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("no_records.txt"))

    def test_properties_only(self):
        result = run(["--properties", "keyed_segments.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("keyed_segments.properties.txt"))
        self.assertEqual(run(["-p", "keyed_segments.hl7"]).stdout, result.stdout)

    def test_charset_only_for_two_files(self):
        result = run(["--charset", "obx_nte.hl7", "latin1_8859_1.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout.decode("utf-8"),
                         "File: obx_nte.hl7\n"
                         "Character set: CHARSET_ASCII (7); texts decoded as UTF-8, else ISO-8859-1\n"
                         "\n"
                         "File: latin1_8859_1.hl7\n"
                         "Character set: CHARSET_8859_1 (14); texts decoded as ISO-8859-1\n")

    def test_properties_and_charset_together(self):
        result = run(["-p", "-c", "no_records.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout.decode("utf-8"),
                         "File: no_records.hl7\n"
                         "Properties: none\n"
                         "\n"
                         "Character set: CHARSET_ASCII (7); texts decoded as UTF-8, else ISO-8859-1\n")

    def test_no_colour_into_a_pipe(self):
        self.assertNotIn(b"\x1b", run(["obx_nte.hl7", "unusual_chars.hl7"]).stdout)


class JsonFormat(Hl7DumpCase):
    def check_document(self, fixture_name, expected_name, args=()):
        result = run(["--format", "json"] + list(args) + [fixture_name])
        self.assertOk(result)
        self.assertTrue(result.stdout.endswith(b"\n"))
        self.assertEqual(result.stdout.count(b"\n"), 1, "one object on one line")
        self.assertEqual(ordered_json(result.stdout.decode("utf-8")),
                         ordered_json(expected(expected_name).decode("utf-8")))
        self.assertJq(result.stdout)
        tool = subprocess.run([sys.executable, "-m", "json.tool"], input=result.stdout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(tool.returncode, 0, tool.stderr)

    def test_elements_properties_and_charset(self):
        self.check_document("obx_nte.hl7", "obx_nte.json")

    def test_escaping(self):
        self.check_document("unusual_chars.hl7", "unusual_chars.json")

    def test_properties_only(self):
        self.check_document("keyed_segments.hl7", "keyed_segments.properties.json", ["-p"])

    def test_charset_only(self):
        result = run(["-f", "json", "--charset", "greek_8859_7.hl7"])
        self.assertOk(result)
        self.assertEqual(ordered_json(result.stdout.decode("utf-8")),
                         [("file", "greek_8859_7.hl7"), ("bytes", 62),
                          ("charset", [("code", 20), ("name", "CHARSET_8859_7")]),
                          ("decoding", "ISO-8859-7")])

    def test_empty_document(self):
        result = run(["-f", "json", "no_records.hl7"])
        self.assertOk(result)
        self.assertEqual(json.loads(result.stdout),
                         {"file": "no_records.hl7", "bytes": 30,
                          "charset": {"code": 7, "name": "CHARSET_ASCII"},
                          "decoding": ASCII_DECODING, "elements": [], "properties": []})

    def test_several_files_give_json_lines_in_order(self):
        names = ["unusual_chars.hl7", "obx_nte.hl7", "no_records.hl7", "keyed_segments.hl7"]
        result = run(["-f", "json"] + names)
        self.assertOk(result)
        self.assertJq(result.stdout)
        self.assertEqual([o["file"] for o in json_lines(result.stdout)], names)


class XmlFormat(Hl7DumpCase):
    def check_document(self, fixture_name, expected_name):
        result = run(["--format", "xml", fixture_name])
        self.assertOk(result)
        self.assertWellFormedXml(result.stdout)
        self.assertEqual(result.stdout.decode("utf-8"), expected(expected_name).decode("utf-8"))

    def test_segments_fields_properties_and_charset(self):
        self.check_document("obx_nte.hl7", "obx_nte.xml")

    def test_escaping_and_invalid_characters(self):
        self.check_document("unusual_chars.hl7", "unusual_chars.xml")

    def test_one_document_for_several_files(self):
        names = ["obx_nte.hl7", "unusual_chars.hl7", "latin1_8859_1.hl7", "unicode_utf8.hl7"]
        result = run(["-f", "xml"] + names)
        self.assertOk(result)
        self.assertWellFormedXml(result.stdout)
        self.assertEqual(self.xpath(result.stdout, "count(/hl7dump/file)"), "4")
        self.assertEqual(self.xpath(result.stdout, "string(/hl7dump/file[3]/segment[2]/field[3])"),
                         "Müller Zoë")

    def test_all_files_failing_still_give_a_document(self):
        result = run(["-f", "xml", "does-not-exist.hl7"])
        self.assertEqual(result.returncode, 1)
        self.assertWellFormedXml(result.stdout)
        self.assertEqual(self.xpath(result.stdout, "count(/hl7dump/*)"), "0")

    def test_properties_only(self):
        result = run(["-f", "xml", "-p", "no_records.hl7", "obx_nte.hl7"])
        self.assertOk(result)
        self.assertWellFormedXml(result.stdout)
        self.assertEqual(self.xpath(result.stdout, "count(//segment)"), "0")
        self.assertEqual(self.xpath(result.stdout, "count(//charset)"), "0")
        self.assertEqual(self.xpath(result.stdout, "count(/hl7dump/file[1]/properties/*)"), "0")
        self.assertEqual(self.xpath(result.stdout, "count(/hl7dump/file[2]/properties/property)"), "6")


class RecordsFormat(Hl7DumpCase):
    def test_one_chunk(self):
        result = run(["--format", "records", "obx_small.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("obx_small.records.txt"))

    def test_small_chunks_with_progress(self):
        # Records never cross a chunk: with 64-byte chunks the ten records of
        # OBX|1|NM fall into three chunks, reported with progress 33, 66, 100.
        result = run(["--format", "records", "--chunk-size", "64", "obx_small.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("obx_small.records64.txt"))

    def test_charset_record(self):
        result = run(["--format", "records", "msh_unicode.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("msh_unicode.records.txt"))

    def test_no_chunks(self):
        result = run(["-f", "records", "no_records.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout, expected("no_records.records.txt"))

    def test_raw_bytes_and_properties(self):
        result = run(["-f", "records", "latin1_8859_1.hl7"])
        self.assertOk(result)
        text = result.stdout.decode("ascii")
        self.assertIn(' TOKEN_TEXT len=19 n=10 "M\\xFCller Zo\\xEB"\n', text)
        self.assertIn(' TOKEN_CHARSET len=9 code=14 CHARSET_8859_1\n', text)
        self.assertIn('properties: READER_OK, 6 entries\n  "MSH--Message Control ID" = "L1"\n', text)
        self.assertIn('  "PID--Patient Name" = "M\\xFCller Zo\\xEB"\n', text)
        self.assertTrue(text.endswith("charset: 14 CHARSET_8859_1\n"))

    def test_chunk_size_changes_chunks_not_documents(self):
        # Texts split over chunks come back whole: every fixture and sample
        # gives the same JSON with the smallest chunk size as with the default.
        names = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".hl7"))
        names += [os.path.join(SAMPLES, n) for n in sorted(os.listdir(SAMPLES))]
        small = run(["-f", "json", "-s", "64"] + names)
        default = run(["-f", "json"] + names)
        self.assertOk(small)
        self.assertEqual(small.stdout, default.stdout)
        records = run(["-f", "records", "-s", "64", os.path.join(SAMPLES, "adt_a01.hl7")])
        chunk_sizes = [int(m) for m in re.findall(rb"^chunk \d+: (\d+) bytes", records.stdout, re.M)]
        self.assertGreater(len(chunk_sizes), 20)
        self.assertTrue(all(0 < size <= 64 for size in chunk_sizes))


# ---- Character sets ------------------------------------------------------------


class Charsets(Hl7DumpCase):
    def document(self, name):
        result = run(["-f", "json", name])
        self.assertOk(result)
        return json.loads(result.stdout.decode("utf-8"))

    def patient_name(self, document):
        return field(find(document["elements"], "PID")[0], "Patient Name")

    def test_iso_8859_1_declared(self):
        doc = self.document("latin1_8859_1.hl7")
        self.assertEqual(doc["charset"], {"code": 14, "name": "CHARSET_8859_1"})
        self.assertEqual(doc["decoding"], "ISO-8859-1")
        self.assertEqual(self.patient_name(doc), "Müller Zoë")
        self.assertIn({"key": "PID--Patient Name", "value": "Müller Zoë"}, doc["properties"])
        text = run(["latin1_8859_1.hl7"]).stdout.decode("utf-8")
        self.assertIn("\n  Patient Name: Müller Zoë\n", text)
        self.assertIn("\n  PID--Patient Name: Müller Zoë\n", text)
        # Alone, the properties come from a parse that the export ran; they are
        # still decoded with the character set that parse found.
        only = run(["-p", "latin1_8859_1.hl7"]).stdout.decode("utf-8")
        self.assertIn("\n  PID--Patient Name: Müller Zoë\n", only)

    def test_unicode_is_utf8_and_bad_bytes_are_replaced(self):
        doc = self.document("unicode_utf8.hl7")
        self.assertEqual(doc["charset"], {"code": 53, "name": "CHARSET_UNICODE"})
        self.assertEqual(doc["decoding"], "UTF-8")
        self.assertEqual(self.patient_name(doc), "Ødegård Åse")
        self.assertEqual(field(find(doc["elements"], "OBX")[0], "Observation Value"),
                         "bad \ufffd byte")

    def test_undeclared_takes_utf8_and_latin1(self):
        doc = self.document("undeclared_mixed.hl7")
        self.assertEqual(doc["charset"], {"code": 7, "name": "CHARSET_ASCII"})
        self.assertEqual(doc["decoding"], ASCII_DECODING)
        self.assertEqual(self.patient_name(doc), "Zoë Café")

    def test_iso_8859_7_with_an_unassigned_byte(self):
        doc = self.document("greek_8859_7.hl7")
        self.assertEqual(doc["charset"], {"code": 20, "name": "CHARSET_8859_7"})
        self.assertEqual(doc["decoding"], "ISO-8859-7")
        self.assertEqual(self.patient_name(doc), "αβγ\ufffd")

    def test_charset_switches_at_the_next_message(self):
        doc = self.document("two_charsets.hl7")
        self.assertEqual(doc["charset"], {"code": 53, "name": "CHARSET_UNICODE"})
        self.assertEqual(doc["decoding"], "ISO-8859-1 then UTF-8")
        self.assertEqual([field(n, "Comment") for n in find(doc["elements"], "NTE")],
                         ["café", "café"])
        # The decodings are named from the segments also when they are not shown.
        for sections in (["-p"], ["-c"], ["-p", "-c"]):
            with self.subTest(sections=sections):
                only = json.loads(run(["-f", "json"] + sections + ["two_charsets.hl7"]).stdout)
                self.assertEqual(only["decoding"], "ISO-8859-1 then UTF-8")

    def test_sample_in_iso_8859_1(self):
        doc = self.document(os.path.join(SAMPLES, "latin1.hl7"))
        self.assertEqual(doc["charset"]["code"], 14)
        pid = find(doc["elements"], "PID")[0]
        self.assertEqual(field(pid, "Patient Name"), "Müller Jürgen")
        self.assertEqual(field(pid, "Patient Address"), "Bahnhofstraße 12  Zürich  8001 CHE")

    def test_every_format_is_valid_utf8(self):
        names = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".hl7"))
        for fmt in ("text", "json", "xml"):
            with self.subTest(format=fmt):
                result = run(["-f", fmt] + names)
                self.assertOk(result)
                result.stdout.decode("utf-8")  # raises on invalid UTF-8
                if fmt == "xml":
                    self.assertWellFormedXml(result.stdout)
                if fmt == "json":
                    self.assertJq(result.stdout)
        records = run(["-f", "records"] + names)
        self.assertOk(records)
        records.stdout.decode("ascii")  # raw bytes are escaped


# ---- Failures and the command line -------------------------------------------------


class Errors(Hl7DumpCase):
    def test_missing_file_is_reported_and_the_rest_read(self):
        result = run(["obx_nte.hl7", "missing.hl7", "no_records.hl7"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: missing.hl7: cannot open: No such file or directory\n")
        self.assertEqual(result.stdout, expected("obx_nte.txt") + b"\n" + expected("no_records.txt"))

    def test_empty_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            open(os.path.join(tmp, "empty.hl7"), "wb").close()
            result = run(["empty.hl7"], cwd=tmp)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "hl7dump: empty.hl7: empty input\n")
        self.assertEqual(result.stdout, b"")

    def test_empty_standard_input(self):
        result = run(["-"], input=b"")
        self.assertEqual(result.returncode, 1)
        # Standard input is "-" in messages as in every output format.
        self.assertEqual(result.stderr.decode(), "hl7dump: -: empty input\n")

    def test_directory_where_a_file_is_needed(self):
        directory = os.open(FIXTURES, os.O_RDONLY)
        try:
            result = run(["-"], stdin=directory)
        finally:
            os.close(directory)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: -: is a directory, not a file\n")

    def test_path_through_a_file(self):
        result = run(["obx_nte.hl7/inner.hl7"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: obx_nte.hl7/inner.hl7: cannot open: Not a directory\n")

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "locked.hl7")
            shutil.copy(os.path.join(FIXTURES, "obx_nte.hl7"), path)
            os.chmod(path, 0)
            result = run(["locked.hl7", os.path.join(FIXTURES, "obx_nte.hl7")], cwd=tmp)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: locked.hl7: cannot open: Permission denied\n")
        self.assertTrue(result.stdout.startswith(b"File: "))

    def test_every_failure_has_its_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            open(os.path.join(tmp, "empty.hl7"), "wb").close()
            result = run(["empty.hl7", "gone.hl7", os.path.join(FIXTURES, "obx_nte.hl7"),
                          "empty.hl7"], cwd=tmp)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["hl7dump: empty.hl7: empty input",
                          "hl7dump: gone.hl7: cannot open: No such file or directory",
                          "hl7dump: empty.hl7: empty input"])

    def test_module_that_cannot_be_loaded(self):
        for module in ["no-such-module.so", FIXTURES]:
            with self.subTest(module=module):
                result = run(["--module", module, "obx_nte.hl7"])
                self.assertEqual(result.returncode, 2)  # a setup error: nothing was read
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1)
                self.assertTrue(lines[0].startswith("hl7dump: cannot load " + module + ": "), lines[0])


class ModuleFailures(Hl7DumpCase):
    def setUp(self):
        if not os.path.exists(FAKE_MODULE):
            self.fail("the fake module was not built: " + FAKE_MODULE)

    def test_other_module_through_module_option(self):
        result = run(["--module", FAKE_MODULE, "obx_nte.hl7"])
        self.assertOk(result)
        self.assertEqual(result.stdout.decode(),
                         "File: obx_nte.hl7\n"
                         "ZZZ\n"
                         "  Fake Field: fake\n"
                         "\n"
                         "Properties\n"
                         "  ZZZ--Fake: yes\n"
                         "\n"
                         "Character set: CHARSET_ASCII (7); texts decoded as UTF-8, else ISO-8859-1\n")

    def test_failures_are_named_by_result_code(self):
        cases = [
            ("create", "ReaderCreate returned no context"),
            ("open", "ReaderOpen failed: READER_ERR_NOMEM"),
            ("next", "ReaderNextChunk failed: READER_ERR_INVALID"),
            ("properties", "ReaderProperties failed: READER_ERR_NOMEM"),
            ("destroy", "ReaderDestroy failed: result 9"),
            ("framing", "bad token stream: chunk 0 offset 0: kind 99 with record length 3"),
        ]
        for mode, message in cases:
            with self.subTest(mode=mode):
                result = run(["--module", FAKE_MODULE, "obx_nte.hl7", "no_records.hl7"],
                             env={"HL7FAKE_FAIL": mode})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode().splitlines(),
                                 ["hl7dump: obx_nte.hl7: " + message,
                                  "hl7dump: no_records.hl7: " + message])

    def test_documents_without_a_context_are_read_again_alone_in_order(self):
        # Each is read again while the other workers wait with their memory
        # given back; the batch still ends, in input order, as with -j 1.
        names = ["obx_nte.hl7", "no_records.hl7", "obx_small.hl7", "unicode_utf8.hl7"] * 2
        want = ["hl7dump: %s: ReaderCreate returned no context" % name for name in names]
        for jobs in ("1", "3", "8"):
            with self.subTest(jobs=jobs):
                result = run(["--module", FAKE_MODULE, "-j", jobs] + names, env={"HL7FAKE_FAIL": "create"})
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr.decode().splitlines(), want)

    def test_unknown_record_kind_is_skipped_by_its_length(self):
        # As the host guide asks of every host: the record of kind 99 inside
        # the field changes nothing in the tree and is listed as skipped.
        usual = run(["--module", FAKE_MODULE, "obx_nte.hl7"])
        for fmt in ("text", "json", "xml"):
            with self.subTest(format=fmt):
                plain = run(["--module", FAKE_MODULE, "-f", fmt, "obx_nte.hl7"])
                result = run(["--module", FAKE_MODULE, "-f", fmt, "obx_nte.hl7"],
                             env={"HL7FAKE_FAIL": "unknown"})
                self.assertOk(result)
                self.assertEqual(result.stdout, plain.stdout)
        self.assertIn(b"  Fake Field: fake\n", usual.stdout)
        records = run(["--module", FAKE_MODULE, "-f", "records", "obx_nte.hl7"],
                      env={"HL7FAKE_FAIL": "unknown"})
        self.assertOk(records)
        self.assertIn(b"  @33 TOKEN_MARK len=6 value=0\n"
                      b"  @39 kind 99 len=6 (unknown kind, skipped)\n"
                      b"  @45 TOKEN_TEXT len=13 n=4 \"fake\"\n", records.stdout)

    def test_elements_nested_across_many_chunks(self):
        # Eight levels, each with text before and after its children, over
        # the chunks of the smallest size: the tree is the same at any size.
        for size in ("64", "100", "4096"):
            for fmt, name in (("text", "nested.txt"), ("json", "nested.json"),
                              ("xml", "nested.xml")):
                with self.subTest(format=fmt, chunk_size=size):
                    result = run(["--module", FAKE_MODULE, "-f", fmt, "-s", size, "no_records.hl7"],
                                 env={"HL7FAKE_FAIL": "nested"})
                    self.assertOk(result)
                    self.assertEqual(result.stdout, expected(name))
        listing = run(["--module", FAKE_MODULE, "-f", "records", "-s", "64", "no_records.hl7"],
                      env={"HL7FAKE_FAIL": "nested"})
        self.assertIn(b"\nchunk 8: 59 bytes, progress 100\n", listing.stdout)

    def test_file_changed_while_it_is_read(self):
        # A file cut short under hl7dump while it is read fails, with exit
        # status 1, instead of passing as a shorter document; bytes appended
        # while it is read are read too.
        body = b"".join(b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 20000))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "changing.hl7")
            for mode in ("shrink", "grow"):
                with self.subTest(mode=mode):
                    with open(path, "wb") as f:
                        f.write(body)
                    result = run(["--module", FAKE_MODULE, "-f", "records", path],
                                 env={"HL7FAKE_FAIL": mode, "HL7FAKE_FILE": path})
                    if mode == "shrink":
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(result.stderr.decode(),
                                         "hl7dump: %s: the file shrank while it was read\n" % path)
                        self.assertEqual(result.stdout, b"")
                    else:
                        self.assertOk(result)
                        self.assertIn(b"File: %s (%d bytes read," % (path.encode(), len(body) + 10000),
                                      result.stdout)

    def test_properties_alone_ask_for_no_chunk(self):
        # Output that shows nothing of the token stream lets the export run
        # the parse: a module whose ReaderNextChunk fails still gives its
        # properties. Output that names the decodings of the segments (-c,
        # and the heads of json and xml) reads the stream, and fails.
        shown = [(["-p"], b"File: obx_nte.hl7\nProperties\n  ZZZ--Fake: yes\n"),
                 (["-f", "records", "-p"],
                  b"File: obx_nte.hl7 (%d bytes read, chunk size 4096)\n"
                  % os.path.getsize(os.path.join(FIXTURES, "obx_nte.hl7")) +
                  b"properties: READER_OK, 1 entries\n  \"ZZZ--Fake\" = \"yes\"\n")]
        for args, output in shown:
            with self.subTest(args=args):
                result = run(["--module", FAKE_MODULE] + args + ["obx_nte.hl7"],
                             env={"HL7FAKE_FAIL": "next"})
                self.assertOk(result)
                self.assertEqual(result.stdout, output)
        for args in (["-c"], ["-p", "-c"], ["-f", "json", "-p"], ["-f", "xml", "-p"]):
            with self.subTest(args=args):
                result = run(["--module", FAKE_MODULE] + args + ["obx_nte.hl7"],
                             env={"HL7FAKE_FAIL": "next"})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "hl7dump: obx_nte.hl7: ReaderNextChunk failed: READER_ERR_INVALID\n")

    def test_leaked_host_block(self):
        result = run(["--module", FAKE_MODULE, "obx_nte.hl7"], env={"HL7FAKE_FAIL": "leak"})
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(),
                         r"^hl7dump: obx_nte\.hl7: the module left 1 host blocks \(\d+ bytes\) allocated\n$")

    def test_properties_failure_in_json_and_xml(self):
        for fmt in ("json", "xml", "records"):
            with self.subTest(format=fmt):
                result = run(["--module", FAKE_MODULE, "-f", fmt, "obx_nte.hl7"],
                             env={"HL7FAKE_FAIL": "properties"})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "hl7dump: obx_nte.hl7: ReaderProperties failed: READER_ERR_NOMEM\n")
                if fmt == "xml":
                    self.assertWellFormedXml(result.stdout)
                else:
                    self.assertEqual(result.stdout, b"")


class Usage(Hl7DumpCase):
    def test_usage_errors_exit_2(self):
        cases = [
            (["--format", "yaml"], "unknown format 'yaml'"),
            (["--format"], "option '--format' needs a value"),
            (["-f"], "option '-f' needs a value"),
            (["--chunk-size", "63"], "invalid chunk size '63'"),
            (["--chunk-size", "67108865"], "invalid chunk size '67108865'"),
            (["--chunk-size=12x"], "invalid chunk size '12x'"),
            (["-s", "-5"], "invalid chunk size '-5'"),
            (["-s", ""], "invalid chunk size ''"),
            (["-j", "0"], "invalid number of jobs '0'"),
            (["--jobs=257"], "invalid number of jobs '257'"),
            (["--module="], "option '--module' needs a path"),
            (["--bogus"], "unknown option '--bogus'"),
            (["-x"], "unknown option '-x'"),
            (["--stats=yes"], "option '--stats' takes no value"),
            (["-px"], "unknown option '-x'"),
            (["--timeout", "soon"], "invalid timeout 'soon'"),
            (["--timeout=-1"], "invalid timeout '-1'"),
            (["--timeout=1.2345"], "invalid timeout '1.2345'"),
            (["--timeout=2."], "invalid timeout '2.'"),
            (["--timeout=2073601"], "invalid timeout '2073601'"),
            (["--output="], "option '--output' needs a file name"),
            (["-o"], "option '-o' needs a value"),
            (["--report"], "option '--report' needs a value"),
            (["--files0-from="], "option '--files0-from' needs a file name"),
            (["--quiet=1"], "option '--quiet' takes no value"),
            (["--format", "x\ny\x1b"], "unknown format 'x\\ny\\e'"),  # one line
            (["-", "--files0-from=-"],
             "standard input cannot be both an input and the --files0-from list"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # The operand first, so that an option missing its value is last.
                result = run(["obx_nte.hl7"] + args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode().splitlines(),
                                 ["hl7dump: " + message + self.range_hint(message), TRY_HELP])

    @staticmethod
    def range_hint(message):
        if message.startswith("invalid chunk size"):
            return " (a number of bytes from 64 to 67108864)"
        if message.startswith("invalid number of jobs"):
            return " (1 to 256)"
        if message.startswith("unknown format"):
            return " (text, json, xml or records)"
        if message.startswith("invalid timeout"):
            return " (seconds, 0 to 2073600, 0 for none)"
        return ""

    def test_limits_are_accepted(self):
        for args in (["-s", "64"], ["--chunk-size=67108864"], ["-j", "256"], ["-j1"], ["-fjson"],
                     ["--timeout", "0"], ["--timeout=2073600"], ["--timeout=0.25"], ["-o", "-"]):
            with self.subTest(args=args):
                self.assertOk(run(args + ["obx_nte.hl7"]))

    def test_bundled_flags(self):
        self.assertEqual(run(["-pc", "obx_nte.hl7"]).stdout, run(["-p", "-c", "obx_nte.hl7"]).stdout)
        self.assertEqual(run(["-pfjson", "obx_nte.hl7"]).stdout,
                         run(["--properties", "--format=json", "obx_nte.hl7"]).stdout)

    def test_double_dash_ends_options(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(os.path.join(FIXTURES, "obx_nte.hl7"), os.path.join(tmp, "-p"))
            result = run(["-f", "json", "--", "-p"], cwd=tmp)
        self.assertOk(result)
        self.assertEqual(json.loads(result.stdout)["file"], "-p")

    def test_help(self):
        result = run(["--help"])
        self.assertOk(result)
        text = result.stdout.decode()
        self.assertTrue(text.startswith("Usage: hl7dump [OPTION]... [FILE | DIRECTORY | -]...\n"))
        options = set(re.findall(r"--[a-z0-9-]+", text))
        self.assertEqual(options, {"--format", "--properties", "--charset", "--module",
                                   "--chunk-size", "--jobs", "--stats", "--help", "--version",
                                   "--output", "--files0-from", "--timeout", "--report", "--quiet",
                                   "--list-files0"})
        self.assertEqual(run(["-h"]).stdout, result.stdout)
        # The manual's option list names the same options as the usage text
        # (which the parser's table makes): the same short letters, and a
        # value where the usage text shows one.
        def option_forms(names):
            forms = set()
            for short, long, value in names:
                forms.add((short or None, long, bool(value)))
            return forms
        helped = re.findall(r"^  (?:-(\w), |    )--([a-z0-9-]+)(=\S+)?", text, re.M)
        with open(os.path.join(SOURCE, "docs", "hl7dump.md"), encoding="utf-8") as f:
            manual = f.read()
        section = manual.split("\n## OPTIONS\n", 1)[1].split("\n## ", 1)[0]
        listed = []
        for heading in re.findall(r"^(`.*`)\n: ", section, re.M):
            short = re.search(r"`-(\w)( \S+)?`", heading)
            long = re.search(r"`--([a-z0-9-]+)(=\S+)?`", heading)
            self.assertIsNotNone(long, heading)
            listed.append((short.group(1) if short else "", long.group(1), long.group(2) or ""))
        self.assertEqual(len(helped), len(options))
        self.assertEqual(option_forms(listed), option_forms(helped))

    def test_version(self):
        result = run(["--version"])
        self.assertOk(result)
        self.assertRegex(result.stdout.decode(), r"^hl7dump \d+\.\d+\.\d+\n$")


# ---- Batches ---------------------------------------------------------------------


class ManyFiles(Hl7DumpCase):
    """A tree of documents read with one and with four workers."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "tree")
        self.files = []  # the regular files hl7dump must read, in the order it must read them
        sources = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".hl7"))
        sources += [os.path.join(SAMPLES, n) for n in sorted(os.listdir(SAMPLES))]
        layout = ["a", "a/b", "a.b", "c/d/e", "Z"]
        for i in range(60):
            folder = os.path.join(self.root, layout[i % len(layout)])
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "doc%02d.hl7" % (59 - i))
            shutil.copy(os.path.join(FIXTURES, sources[i % len(sources)]), path)
            self.files.append(path)
        open(os.path.join(self.root, "a", "empty.hl7"), "wb").close()
        self.files.append(os.path.join(self.root, "a", "empty.hl7"))
        # Left out: names beginning with a dot, and links to directories.
        os.makedirs(os.path.join(self.root, ".hidden"))
        shutil.copy(os.path.join(FIXTURES, "obx_nte.hl7"), os.path.join(self.root, ".hidden", "x.hl7"))
        shutil.copy(os.path.join(FIXTURES, "obx_nte.hl7"), os.path.join(self.root, "c", ".x.hl7"))
        os.symlink(os.path.join(self.root, "a"), os.path.join(self.root, "c", "link-to-a"))
        os.symlink(self.files[0], os.path.join(self.root, "Z", "link.hl7"))
        self.files.append(os.path.join(self.root, "Z", "link.hl7"))
        self.files.sort()

    def tearDown(self):
        self.tmp.cleanup()

    def test_directory_is_recursed_in_sorted_order(self):
        result = run(["-f", "json", self.root])
        self.assertEqual(result.returncode, 1)  # the empty file
        read = [o["file"] for o in json_lines(result.stdout)]
        self.assertEqual(read, [f for f in self.files if not f.endswith("empty.hl7")])
        # The link to a directory is named as skipped, when the tree is listed.
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: %s: skipped: symbolic link to a directory, not followed\n"
                         "hl7dump: %s: empty input\n"
                         % (os.path.join(self.root, "c", "link-to-a"),
                            os.path.join(self.root, "a", "empty.hl7")))

    def test_four_workers_give_the_same_output_as_one(self):
        for fmt in ("text", "json", "xml", "records"):
            with self.subTest(format=fmt):
                one = run(["-f", fmt, "-j", "1", self.root])
                four = run(["-f", fmt, "-j", "4", self.root])
                self.assertEqual(four.returncode, one.returncode)
                self.assertEqual(four.stderr, one.stderr)
                self.assertEqual(four.stdout, one.stdout)

    def test_refused_threads_leave_fewer_jobs(self):
        # A system that refuses threads (a limit on processes) gets the batch
        # read with the workers that started, or by the main thread alone,
        # with one line that says so; the output is what -j 1 gives. The
        # limit on processes holds for a user other than root, counted over
        # all of that user's processes and threads: as root, hl7dump runs as
        # a user id that runs nothing else, so a limit of 3 leaves it 2
        # workers; as another user, only a limit of 1 (no thread at all) is
        # certain.
        if "thread" in SANITIZE:
            self.skipTest("ThreadSanitizer's runtime needs a thread of its own")
        os.chmod(self.tmp.name, 0o755)
        root = os.getuid() == 0
        uid = None
        if root:
            running = set()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/status" % pid) as f:
                        for line in f:
                            if line.startswith("Uid:"):
                                running.update(int(u) for u in line.split()[1:])
                except OSError:
                    pass
            rng = random.Random()
            uid = rng.randrange(1 << 20, 1 << 30)
            while uid in running:
                uid = rng.randrange(1 << 20, 1 << 30)

        def limited(args, processes):
            env = dict(os.environ)
            env.pop("NO_COLOR", None)
            # LeakSanitizer's check at exit needs a thread too.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            limit = lambda: resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
            return subprocess.run([HL7DUMP] + args, cwd=FIXTURES, env=env, timeout=120,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  user=uid, group=uid, extra_groups=[] if root else None,
                                  preexec_fn=limit)

        args = ["-f", "json"] + self.files
        one = run(["-j", "1"] + args)
        self.assertEqual(one.returncode, 1)  # the empty file
        cause = "Resource temporarily unavailable"
        cases = [
            ("1", 1, ""),
            ("8", 1, "cannot start worker thread 1 of 8: %s; reading with 1 job, "
                     "on the main thread" % cause),
        ]
        if root:
            cases.append(("8", 3, "cannot start worker thread 3 of 8: %s; reading with 2 jobs" % cause))
        for jobs, processes, warning in cases:
            with self.subTest(jobs=jobs, processes=processes):
                result = limited(["-j", jobs] + args, processes)
                self.assertEqual(result.returncode, one.returncode, result.stderr)
                expected_stderr = ("hl7dump: %s\n" % warning).encode() if warning else b""
                self.assertEqual(result.stderr, expected_stderr + one.stderr)
                self.assertEqual(result.stdout, one.stdout)

    def test_output_is_each_file_in_input_order(self):
        good = [f for f in self.files if not f.endswith("empty.hl7")]
        singles = [run(["-f", "text", f]).stdout for f in good]
        together = run(["-f", "text", "-j", "4", self.root])
        self.assertEqual(together.stdout, b"\n".join(singles))

    def test_operands_keep_their_order(self):
        first = os.path.join(self.root, "c")
        last = os.path.join(FIXTURES, "obx_nte.hl7")
        result = run(["-f", "json", "-j", "3", first, last, os.path.join(self.root, "Z")])
        read = [o["file"] for o in json_lines(result.stdout)]
        under = lambda d: [f for f in self.files if f.startswith(os.path.join(self.root, d) + os.sep)]
        self.assertEqual(read, under("c") + [last] + under("Z"))

    def test_stats(self):
        result = run(["--stats", "-j", "2", os.path.join(FIXTURES, "obx_nte.hl7"),
                      os.path.join(FIXTURES, "no_records.hl7")])
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stderr.decode(),
                         r"^hl7dump: 2 files, 0 failed, 111 bytes \(0\.00 MB\) in \d+\.\d{3} s, "
                         r"\d+\.\d\d MB/s\n$")
        failing = run(["--stats", os.path.join(FIXTURES, "obx_nte.hl7"), "nothing-here"])
        self.assertIn(b"hl7dump: 2 files, 1 failed, 81 bytes", failing.stderr)


class StandardInput(Hl7DumpCase):
    def test_dash_reads_standard_input(self):
        with open(os.path.join(FIXTURES, "obx_nte.hl7"), "rb") as f:
            result = run(["-"], stdin=f)
        self.assertOk(result)
        self.assertEqual(result.stdout,
                         expected("obx_nte.txt").replace(b"File: obx_nte.hl7", b"File: -"))

    def test_no_operand_reads_standard_input(self):
        result = run(["-f", "json"], input=fixture("obx_nte.hl7"))
        self.assertOk(result)
        self.assertEqual(ordered_json(result.stdout.decode()),
                         [("file", "-")] + ordered_json(expected("obx_nte.json").decode())[1:])

    def json_from_file_and_pipe(self, body):
        """The JSON documents of body read from a file and through a pipe."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "big.hl7")
            with open(path, "wb") as f:
                f.write(body)
            from_file = run(["-f", "json", path])
            from_pipe = run(["-f", "json", "-"], input=body)
        self.assertOk(from_file)
        self.assertOk(from_pipe)
        return json.loads(from_file.stdout), json.loads(from_pipe.stdout)

    def test_pipe_of_many_windows_reads_like_the_file(self):
        # 40 KB through a pipe: the module's 4096-byte reads must each be
        # filled, whatever the pipe hands over at a time.
        body = fixture("obx_nte.hl7") + b"".join(
            b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 1500))
        a, b = self.json_from_file_and_pipe(body)
        self.assertEqual(b["file"], "-")
        self.assertEqual(b["bytes"], len(body))
        self.assertEqual(len(find(b["elements"], "OBX")), 1500)
        del a["file"], b["file"]
        self.assertEqual(a, b)

    def test_large_file_reads_as_through_a_pipe(self):
        # About 5 MB: a regular file read in many blocks must serve the
        # module the same bytes as a pipe does.
        body = fixture("obx_nte.hl7") + b"".join(
            b"OBX|%d|ST|||value %d of the long document\r" % (i, i) for i in range(1, 130000))
        self.assertGreater(len(body), 5 << 20)
        a, b = self.json_from_file_and_pipe(body)
        self.assertEqual(a["bytes"], len(body))
        obx = find(a["elements"], "OBX")
        self.assertEqual(len(obx), 130000)  # the fixture has one
        self.assertIn("value 129999 of the long document", json.dumps(obx[-1]))
        del a["file"], b["file"]
        self.assertEqual(a, b)

    def test_standard_input_among_files(self):
        result = run(["-f", "json", "no_records.hl7", "-", "obx_nte.hl7"],
                     input=fixture("unusual_chars.hl7"))
        self.assertOk(result)
        docs = json_lines(result.stdout)
        self.assertEqual([d["file"] for d in docs], ["no_records.hl7", "-", "obx_nte.hl7"])
        self.assertEqual(docs[1]["bytes"], 54)


# ---- Compressed input ------------------------------------------------------------


class Compressed(Hl7DumpCase):
    """gzip data is recognised by its magic bytes and read decompressed; a
    corrupt, truncated or otherwise broken one fails that file alone."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.body = fixture("obx_nte.hl7")
        if not GZIP and self._testMethodName != "test_build_without_zlib_names_gzip_input":
            self.skipTest("hl7dump was built without zlib")

    def test_build_without_zlib_names_gzip_input(self):
        if GZIP:
            self.skipTest("hl7dump reads gzip input")
        path = self.write("x.gz", gzip.compress(self.body))
        result = run([path])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "hl7dump: %s: gzip data, and this hl7dump was built without zlib\n" % path)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_good_gzip_reads_as_the_document(self):
        packed = gzip.compress(self.body)
        for name in ("obx_nte.hl7.gz", "no-suffix.hl7"):
            with self.subTest(name=name):
                path = self.write(name, packed)
                result = run([path])
                self.assertOk(result)
                self.assertEqual(result.stdout, expected("obx_nte.txt").replace(
                    b"File: obx_nte.hl7", b"File: " + path.encode()))
                doc = json.loads(run(["-f", "json", path]).stdout)
                self.assertEqual(doc["bytes"], len(self.body))  # the decompressed bytes
        piped = run(["-f", "json", "-"], input=packed)
        self.assertOk(piped)
        self.assertEqual(json.loads(piped.stdout)["bytes"], len(self.body))

    def test_members_follow_one_another(self):
        # gzip -d gives the members' bytes one after the other; so does hl7dump.
        half = len(self.body) // 2
        path = self.write("two.gz", gzip.compress(self.body[:half]) + gzip.compress(self.body[half:]))
        self.assertEqual(run(["-f", "json", path]).stdout,
                         run(["-f", "json", self.write("whole.hl7", self.body)]).stdout
                         .replace(b"whole.hl7", b"two.gz"))

    def test_large_document_over_many_blocks(self):
        body = self.body + b"".join(b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 40000))
        path = self.write("big.gz", gzip.compress(body))
        plain = self.write("big.hl7", body)
        a, b = run(["-f", "json", path]), run(["-f", "json", plain])
        self.assertOk(a)
        self.assertEqual(a.stdout, b.stdout.replace(b"big.hl7", b"big.gz"))

    def test_broken_gzip_fails_that_file_only(self):
        packed = gzip.compress(self.body)
        corrupt = bytearray(packed)
        corrupt[12] ^= 0xFF  # inside the deflate data
        bad_crc = bytearray(packed)
        bad_crc[-8] ^= 0x01  # the trailer's CRC-32
        cases = [
            ("corrupt.gz", bytes(corrupt), r"corrupt gzip data: .+"),
            ("crc.gz", bytes(bad_crc), r"corrupt gzip data: incorrect data check"),
            ("truncated.gz", packed[: len(packed) - 10],
             r"truncated gzip data \(the compressed stream ends early\)"),
            ("header-only.gz", packed[:10], r"truncated gzip data \(the compressed stream ends early\)"),
            ("trailing.gz", packed + b"garbage", r"bytes after the end of the gzip data"),
        ]
        good = os.path.join(FIXTURES, "no_records.hl7")
        for name, data, message in cases:
            for fmt in ("text", "json", "records"):
                with self.subTest(name=name, format=fmt):
                    path = self.write(name, data)
                    result = run(["-f", fmt, path, good])
                    self.assertEqual(result.returncode, 1)
                    self.assertRegex(result.stderr.decode(), "^hl7dump: %s: %s\n$" % (re.escape(path), message))
                    # Nothing of the broken file is shown; the good one is.
                    self.assertEqual(result.stdout, run(["-f", fmt, good]).stdout)

    def test_empty_gzip_is_an_empty_document(self):
        path = self.write("empty.gz", gzip.compress(b""))
        result = run([path])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "hl7dump: %s: empty input\n" % path)
        self.assertEqual(result.stdout, b"")
        # One byte of the magic is not gzip: a plain document, without HL7.
        lone = self.write("lone.gz", b"\x1f")
        result = run(["-f", "json", lone])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(), "hl7dump: %s: no HL7 segment\n" % lone)
        self.assertEqual(json.loads(result.stdout)["bytes"], 1)


# ---- Output order and spooling -----------------------------------------------------


class ReorderAndSpool(Hl7DumpCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_one_slow_file_and_many_fast_ones(self):
        # Standard input first, arriving slowly, then 40 files: the workers
        # read the fast files meanwhile, and the output keeps input order.
        fast = []
        sources = ["obx_nte.hl7", "keyed_segments.hl7", "unusual_chars.hl7", "latin1_8859_1.hl7"]
        for i in range(40):
            path = os.path.join(self.tmp.name, "f%02d.hl7" % i)
            shutil.copy(os.path.join(FIXTURES, sources[i % len(sources)]), path)
            fast.append(path)
        slow_body = fixture("obx_nte.hl7") * 50
        reference = run(["-f", "json", "-j", "1", "-"] + fast, input=slow_body)
        self.assertOk(reference)
        for jobs in ("2", "8"):
            with self.subTest(jobs=jobs):
                process = subprocess.Popen([HL7DUMP, "-f", "json", "-j", jobs, "-"] + fast,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, cwd=FIXTURES)
                process.stdin.write(slow_body[:100])
                process.stdin.flush()
                time.sleep(0.8)  # the fast files are read now, as far as the bound lets them
                stdout, stderr = process.communicate(slow_body[100:], timeout=60)
                self.assertEqual(process.returncode, 0, stderr)
                self.assertEqual(stdout, reference.stdout)
                names = [d["file"] for d in json_lines(stdout)]
                self.assertEqual(names, ["-"] + fast)

    def test_large_output_goes_through_a_temporary_file(self):
        # More output than a document keeps in memory: it is spooled to a
        # file in TMPDIR, which is gone when hl7dump ends, and comes out
        # whole and in order; without a usable TMPDIR that file fails alone.
        body = fixture("obx_nte.hl7") + b"".join(
            b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 60000))
        big = os.path.join(self.tmp.name, "big.hl7")
        with open(big, "wb") as f:
            f.write(body)
        spool = os.path.join(self.tmp.name, "spool")
        os.mkdir(spool)
        small = os.path.join(FIXTURES, "obx_nte.hl7")
        result = run(["-f", "json", "-j", "2", big, small], env={"TMPDIR": spool})
        self.assertOk(result)
        docs = json_lines(result.stdout)
        self.assertGreater(len(result.stdout), 4 << 20)
        self.assertEqual([d["file"] for d in docs], [big, small])
        self.assertEqual(len(find(docs[0]["elements"], "OBX")), 60000)
        self.assertEqual(os.listdir(spool), [])
        missing = os.path.join(self.tmp.name, "no-such-folder")
        failed = run(["-f", "json", big, small], env={"TMPDIR": missing})
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stderr.decode(),
                         "hl7dump: %s: cannot create a temporary file for the output: "
                         "No such file or directory\n" % big)
        self.assertEqual(json_lines(failed.stdout)[0]["file"], small)


# ---- Batch interface: name lists, report, atomic output, no-HL7 inputs, timeouts ----


def report_lines(path):
    """The report's lines as (index, file, status, message) tuples; every line
    must be one JSON object."""
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), data
    rows = []
    for line in data.splitlines():
        doc = json.loads(line)
        rows.append((doc["index"], doc["file"], doc["status"], doc.get("message")))
    return rows


class FolderCase(Hl7DumpCase):
    """A test in a temporary folder of its own."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name.encode()
        self.good = fixture("obx_nte.hl7")

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name if isinstance(name, bytes) else name.encode())

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_bytes(self, args, **kwargs):
        """run() with bytes arguments (names that are not UTF-8)."""
        full_env = dict(os.environ)
        full_env.pop("NO_COLOR", None)
        kwargs.setdefault("stdout", subprocess.PIPE)
        return subprocess.run([HL7DUMP.encode()] + list(args), stderr=subprocess.PIPE,
                              env=full_env, timeout=120, **kwargs)


class Batch(FolderCase):
    """What a program driving hl7dump over many files relies on."""

    def test_names_from_a_nul_separated_list(self):
        # Any legal name: a newline, a leading dash, a non-UTF-8 byte, a
        # lone "-" (a file of that name here, not standard input). The
        # newline-named file is empty: it fails alone, with its own reason.
        names = [b"first.hl7", b"new\nline.hl7", b"-dash.hl7", b"latin\xe9.hl7", b"-"]
        for name in names:
            self.write(name, b"" if name == b"new\nline.hl7" else self.good)
        listing = b"\0".join(names[1:])  # no NUL after the last
        list_path = self.write(".list", listing)
        report = self.path(".report")
        for source in ("file", "stdin"):
            with self.subTest(source=source):
                if source == "file":
                    result = self.run_bytes([b"-f", b"json", b"--report", report,
                                             b"--files0-from", list_path, b"first.hl7"], cwd=self.dir)
                else:
                    result = self.run_bytes([b"-f", b"json", b"--report", report,
                                             b"--files0-from=-", b"first.hl7"], cwd=self.dir,
                                            input=listing + b"\0")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"hl7dump: new\\nline.hl7: empty input\n")
                docs = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual(len(docs), 4)
                self.assertTrue(all(find(d["elements"], "OBX") for d in docs))
                self.assertEqual(report_lines(report), [
                    (0, "first.hl7", "ok", None),
                    (1, "new\nline.hl7", "failed", "empty input"),
                    (2, "-dash.hl7", "ok", None),
                    (3, "latin\udce9.hl7", "ok", None),
                    (4, "-", "ok", None),
                ])
        # A list that cannot be read is a setup error: nothing is read.
        result = self.run_bytes([b"--files0-from", self.path("no-list"), b"first.hl7"], cwd=self.dir)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"hl7dump: " + self.path("no-list") +
                         b": cannot open: No such file or directory\n")

    def test_report_lines_pair_with_inputs(self):
        # The report names each input as given, JSON-escaped, with bytes
        # that are not UTF-8 as \udcXX, in input order whatever -j is; a
        # directory's files carry the directory's index.
        self.write("q\"uote\\back.hl7", self.good)
        self.write(b"bad\xff\xfe.hl7", b"")
        self.write("no-hl7.txt", b"plain words\nand more\n")
        os.mkdir(self.path("dir"))
        self.write("dir/b.hl7", self.good)
        self.write("dir/a.hl7", self.good)
        args = [b"q\"uote\\back.hl7", b"bad\xff\xfe.hl7", b"dir", b"gone.hl7", b"no-hl7.txt"]
        expected_rows = [
            (0, 'q"uote\\back.hl7', "ok", None),
            (1, "bad\udcff\udcfe.hl7", "failed", "empty input"),
            (2, "dir/a.hl7", "ok", None),
            (2, "dir/b.hl7", "ok", None),
            (3, "gone.hl7", "failed", "cannot open: No such file or directory"),
            (4, "no-hl7.txt", "no-hl7", "no HL7 segment"),
        ]
        report = self.path("report.jsonl")
        for jobs in (b"1", b"4"):
            with self.subTest(jobs=jobs):
                result = self.run_bytes([b"-j", jobs, b"-p", b"--report", report] + args, cwd=self.dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(report_lines(report), expected_rows)
        # The exact bytes of one line, as a program reading it sees them.
        with open(report, "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[1], b'{"index": 1, "file": "bad\\udcff\\udcfe.hl7", "status": "failed", '
                                   b'"message": "empty input"}')
        self.assertEqual(lines[0], b'{"index": 0, "file": "q\\"uote\\\\back.hl7", "status": "ok"}')
        # What json.loads gives back is what os.fsdecode makes of the name.
        self.assertEqual(json.loads(lines[1])["file"], os.fsdecode(b"bad\xff\xfe.hl7"))

    def test_names_are_escaped_on_standard_error(self):
        # Control characters in a name cannot split a message or drive the
        # terminal; everything else (UTF-8 too) stands as it is.
        cases = [
            (b"x\x1b]0;T\x07.hl7", b"x\\e]0;T\\x07.hl7"),
            (b"two\nlines.hl7", b"two\\nlines.hl7"),
            (b"tab\there\r.hl7", b"tab\\there\\r.hl7"),
            (b"back\\slash.hl7", b"back\\\\slash.hl7"),
            (b"del\x7f\x01.hl7", b"del\\x7f\\x01.hl7"),
            (b"caf\xc3\xa9.hl7", b"caf\xc3\xa9.hl7"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                result = self.run_bytes([name], cwd=self.dir)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"hl7dump: " + shown + b": cannot open: No such file or directory\n")

    def test_names_keep_their_bytes_in_every_format(self):
        # A name that is not UTF-8 must not pass for another name: JSON and
        # the report write each byte of an invalid sequence as \udcXX, XML
        # gives the exact bytes in hex beside the name, text shows \xHH.
        # Valid UTF-8 stands as it is everywhere.
        fffd = "\ufffd".encode()
        cases = [
            # name, JSON "file" body, XML attributes, text "File:" line
            (b"caf\xc3\xa9.hl7", b"caf\xc3\xa9.hl7", b'name="caf\xc3\xa9.hl7"',
             b"caf\xc3\xa9.hl7"),
            (b"caf\xe9.hl7", b"caf\\udce9.hl7",
             b'name="caf' + fffd + b'.hl7" namehex="636166e92e686c37"', b"caf\\xe9.hl7"),
            (b"cut\xc3", b"cut\\udcc3", b'name="cut' + fffd + b'" namehex="637574c3"',
             b"cut\\xc3"),
            # An encoded surrogate is not UTF-8 either: three bytes, three escapes.
            (b"s\xed\xa0\x80", b"s\\udced\\udca0\\udc80",
             b'name="s' + fffd * 3 + b'" namehex="73eda080"', b"s\\xed\\xa0\\x80"),
            # Valid UTF-8 that XML cannot hold (ESC) gets its bytes too; DEL it can.
            (b"e\x1b\x7f\t", b"e\\u001b\x7f\\t",
             b'name="e' + fffd + b'\x7f&#9;" namehex="651b7f09"', b"e" + fffd * 2 + b"\t"),
        ]
        for name, _, _, _ in cases:
            self.write(name, self.good)
        names = [name for name, _, _, _ in cases]
        report = self.path("report.jsonl")
        result = self.run_bytes([b"-p", b"-f", b"json", b"--report", report, b"--"] + names,
                                cwd=self.dir)
        self.assertOk(result)
        lines = result.stdout.splitlines()
        with open(report, "rb") as f:
            reported = f.read().splitlines()
        xml = self.run_bytes([b"-p", b"-f", b"xml", b"--"] + names, cwd=self.dir)
        self.assertOk(xml)
        self.assertWellFormedXml(xml.stdout)
        heads = [line.strip() for line in xml.stdout.splitlines() if line.startswith(b"  <file ")]
        text = self.run_bytes([b"-p", b"--"] + names, cwd=self.dir)
        self.assertOk(text)
        shown = [line for line in text.stdout.splitlines() if line.startswith(b"File: ")]
        self.assertEqual((len(lines), len(reported), len(heads), len(shown)), (5, 5, 5, 5))
        for i, (name, in_json, in_xml, in_text) in enumerate(cases):
            with self.subTest(name=name):
                self.assertTrue(lines[i].startswith(b'{"file":"' + in_json + b'","bytes":'),
                                lines[i])
                self.assertTrue(reported[i].startswith(b'{"index": %d, "file": "%s", ' % (i, in_json)),
                                reported[i])
                # What a Python program makes of it is the name itself.
                self.assertEqual(os.fsencode(json.loads(lines[i])["file"]), name)
                self.assertTrue(heads[i].startswith(b"<file " + in_xml + b' bytes="'), heads[i])
                self.assertEqual(shown[i], b"File: " + in_text)

    def test_inputs_without_hl7_are_named_and_not_failures(self):
        rng = random.Random(21)
        no_hl7 = [
            ("random.bin", bytes(rng.getrandbits(8) for _ in range(65536))),
            ("message.utf16", "MSH|^~\\&|LAB\rPID|1||123\r".encode("utf-16")),
            ("notes.md", b"# Notes\n\nSee the *PID* segment: `PID-3` holds the identifier.\n"
                         b"- MSHx is no ID\n- Pid|1 is lower case\n"),
            ("digit.txt", b"1AB|x\r"),
            ("short.txt", b"PI|x\rP\r"),
            ("inside.txt", b"text PID|1\r"),
        ]
        with open(FAKE_MODULE, "rb") as f:
            no_hl7.append(("module.so", f.read()))  # an ELF binary
        hl7 = [
            ("plain.hl7", self.good),
            ("mllp.hl7", b"\x0b" + self.good + b"\x1c\r"),
            ("bom.hl7", b"\xef\xbb\xbf" + self.good),
            ("blank-lines.hl7", b"\r\n\n  \tPID|1\r"),
            ("caret.hl7", b"MSH^~|\\&^LAB\r"),     # MSH names its own separator
            ("zsegment.hl7", b"ZZ1|custom\r"),      # no element rendered, still HL7
            ("id-at-end.hl7", b"garbage line\nEVN"),
            ("id-then-lf.hl7", b"xx\nNTE\nyy"),
            ("later-line.hl7", b"not hl7\r" * 5000 + b"OBX|1\r"),  # past the first read
        ]
        names = []
        for name, data in no_hl7 + hl7:
            self.write(name, data)
            names.append(name)
        report = self.path("report.jsonl")
        result = self.run_bytes([b"-f", b"json", b"--report", report] + [n.encode() for n in names],
                                cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["hl7dump: %s: no HL7 segment" % name for name, _ in no_hl7])
        # Their output is still written, as for any document.
        docs = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([d["file"] for d in docs], names)
        for doc in docs[: len(no_hl7)]:
            self.assertEqual(doc["elements"], [])
        statuses = {row[1]: row[2] for row in report_lines(report)}
        self.assertEqual(statuses, {**{n: "no-hl7" for n, _ in no_hl7}, **{n: "ok" for n, _ in hl7}})
        # The same through standard input and as gzip data.
        piped = run(["-p", "-"], input=no_hl7[0][1])
        self.assertEqual((piped.returncode, piped.stderr), (0, b"hl7dump: -: no HL7 segment\n"))
        if GZIP:
            packed = self.write("random.gz", gzip.compress(no_hl7[0][1]))
            result = self.run_bytes([b"-p", packed, self.write("good.gz", gzip.compress(self.good))])
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, b"hl7dump: " + packed + b": no HL7 segment\n")

    def test_exit_statuses(self):
        good = os.path.join(FIXTURES, "obx_nte.hl7")
        no_hl7 = self.write("words.txt", b"just words\n")
        cases = [
            ([good, no_hl7], 0),
            ([good, "missing.hl7"], 1),
            (["--jobs", "0", good], 2),
            (["--module", "no-such-module.so", good], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args).returncode, status)
        with open("/dev/full", "wb") as full:
            result = subprocess.run([HL7DUMP, good], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 3)
        # The cause is named.
        self.assertEqual(result.stderr, b"hl7dump: error writing standard output: "
                                        b"No space left on device\n")

    def test_output_file_is_replaced_only_when_complete(self):
        out = self.path("out.jsonl")
        self.write("out.jsonl", b"old\n")
        os.chmod(out, 0o640)
        inputs = [os.path.join(FIXTURES, n) for n in ("obx_nte.hl7", "keyed_segments.hl7")]
        reference = run(["-f", "json"] + inputs)
        self.assertOk(reference)
        result = run(["-f", "json", "-o", out] + inputs)
        self.assertOk(result)
        self.assertEqual(result.stdout, b"")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), reference.stdout)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)  # the replaced file's mode
        self.assertEqual(sorted(os.listdir(self.dir)), [b"out.jsonl"])  # no temporary left
        # A failed file does not keep the output from being written (status 1).
        result = run(["-f", "json", "-o", out, inputs[0], "missing.hl7"])
        self.assertEqual(result.returncode, 1)
        with open(out, "rb") as f:
            self.assertEqual(json.loads(f.read())["file"], inputs[0])
        # A folder that is not there: nothing written, status 3.
        missing = os.path.join(self.dir, b"no-such-folder", b"out.jsonl")
        result = self.run_bytes([b"-o", missing, inputs[0].encode()])
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, b"hl7dump: " + missing + b": cannot create a temporary "
                                        b"file for the output: No such file or directory\n")

    def test_output_to_a_device_or_a_link_keeps_it(self):
        # A device or a FIFO named by -o is written through, never replaced
        # by a regular file (as root, replacing /dev/null would break the
        # machine); a link keeps being a link, and the file it names gets
        # the output.
        inputs = [os.path.join(FIXTURES, "obx_nte.hl7")]
        reference = run(["-f", "json"] + inputs)
        self.assertOk(reference)
        if os.geteuid() == 0:
            device = self.path("null")
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            result = self.run_bytes([b"-f", b"json", b"-o", device, inputs[0].encode()])
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
            self.assertEqual(sorted(os.listdir(self.dir)), [b"null"])
            os.unlink(device)
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        result = self.run_bytes([b"-f", b"json", b"-o", fifo, inputs[0].encode()])
        got = reader.communicate(timeout=60)[0]
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(got, reference.stdout)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        os.unlink(fifo)
        target = self.write("target.jsonl", b"old\n")
        link = self.path("link.jsonl")
        os.symlink(b"target.jsonl", link)
        result = self.run_bytes([b"-f", b"json", b"-o", link, inputs[0].encode()])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(os.path.islink(link))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), reference.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), [b"link.jsonl", b"target.jsonl"])

    def test_full_disk_leaves_the_old_output_and_no_temporary(self):
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("mounting a small tmpfs needs root")
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
        try:
            out = os.path.join(disk, b"out.jsonl")
            with open(out, "wb") as f:
                f.write(b"the previous run\n")
            body = self.good + b"".join(b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 5000))
            big = self.write("big.hl7", body)
            small = os.path.join(FIXTURES, "obx_nte.hl7").encode()
            for jobs in (b"1", b"4"):
                with self.subTest(jobs=jobs):
                    result = self.run_bytes([b"-f", b"json", b"-j", jobs, b"-o", out, big, small, big])
                    self.assertEqual(result.returncode, 3)
                    self.assertEqual(result.stderr, b"hl7dump: " + out +
                                     b": write error: No space left on device\n")
                    self.assertEqual(os.listdir(disk), [b"out.jsonl"])
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), b"the previous run\n")
        finally:
            subprocess.run(["umount", disk])

    def test_interrupted_run_removes_its_temporary_file(self):
        # A FIFO with no writer holds the run (no timeout); SIGTERM then ends
        # it with status 3, the temporary file removed and the output as it was.
        fifo = self.path("stuck.hl7")
        os.mkfifo(fifo)
        out = self.write("out.txt", b"before\n")
        process = subprocess.Popen([HL7DUMP.encode(), b"-o", out, os.path.join(FIXTURES, "obx_nte.hl7").encode(),
                                    fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while len(os.listdir(self.dir)) < 3 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(os.listdir(self.dir)), 3, "the temporary file is made at the start")
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 3, stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), [b"out.txt", b"stuck.hl7"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"before\n")

    def test_input_that_gives_nothing_times_out_alone(self):
        fifo = self.path("stuck.hl7")
        os.mkfifo(fifo)
        good = os.path.join(FIXTURES, "obx_nte.hl7").encode()
        for jobs in (b"1", b"3"):
            with self.subTest(jobs=jobs):
                started = time.monotonic()
                result = self.run_bytes([b"-f", b"json", b"-j", jobs, b"--timeout", b"0.5",
                                         good, fifo, good])
                elapsed = time.monotonic() - started
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"hl7dump: " + fifo + b": timed out\n")
                self.assertEqual([d["file"] for d in json_lines(result.stdout)],
                                 [good.decode(), good.decode()])
                self.assertGreaterEqual(elapsed, 0.5)
                self.assertLess(elapsed, 10)

    def test_timeout_counts_from_the_last_byte(self):
        # A writer that sends a line every 0.2 s never leaves the reader
        # waiting 0.6 s: the document is read whole. Standard input that
        # stops sending times out as any pipe does.
        fifo = self.path("slow.hl7")
        os.mkfifo(fifo)
        lines = [b"MSH|^~\\&|LAB\r"] + [b"OBX|%d|ST|||v%d\r" % (i, i) for i in range(1, 8)]

        def feed():
            with open(fifo, "wb", buffering=0) as f:
                for line in lines:
                    f.write(line)
                    time.sleep(0.2)

        writer = threading.Thread(target=feed)
        writer.start()
        result = self.run_bytes([b"-f", b"json", b"--timeout", b"0.6", fifo])
        writer.join()
        self.assertOk(result)
        self.assertEqual(len(find(json.loads(result.stdout)["elements"], "OBX")), 7)

        process = subprocess.Popen([HL7DUMP, "--timeout", "0.5", "-p", "-"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(self.good[:20])
        process.stdin.flush()
        code = process.wait(timeout=30)  # standard input stays open, and silent
        stdout, stderr = process.stdout.read(), process.stderr.read()
        process.stdin.close()
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(code, 1)
        self.assertEqual(stderr, b"hl7dump: -: timed out\n")
        self.assertEqual(stdout, b"")

    def test_skipped_directory_entries_are_named(self):
        root = self.path("tree")
        os.mkdir(root)
        os.mkdir(os.path.join(root, b"sub"))
        self.write("tree/sub/good.hl7", self.good)
        os.mkfifo(os.path.join(root, b"fifo"))
        os.symlink(b"nowhere", os.path.join(root, b"dangling"))
        os.symlink(b"loop", os.path.join(root, b"loop"))
        os.symlink(b"sub", os.path.join(root, b"to-sub"))
        os.symlink(b"sub/good.hl7", os.path.join(root, b"to-file"))
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.bind(os.path.join(root, b"sock"))
            result = self.run_bytes([b"-f", b"json", root])
            quiet = self.run_bytes([b"-f", b"json", b"-q", root])
        finally:
            sock.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        t = root.decode()
        self.assertEqual(result.stderr.decode().splitlines(), [
            "hl7dump: %s/dangling: skipped: dangling symbolic link" % t,
            "hl7dump: %s/fifo: skipped: a FIFO" % t,
            "hl7dump: %s/loop: skipped: symbolic link: Too many levels of symbolic links" % t,
            "hl7dump: %s/sock: skipped: a socket" % t,
            "hl7dump: %s/to-sub: skipped: symbolic link to a directory, not followed" % t,
        ])
        self.assertEqual([d["file"] for d in json_lines(result.stdout)],
                         [t + "/sub/good.hl7", t + "/to-file"])
        self.assertEqual((quiet.returncode, quiet.stderr, quiet.stdout), (0, b"", result.stdout))

    def test_list_files0_names_what_a_run_would_read_and_reads_nothing(self):
        root = self.path("tree")
        os.mkdir(root)
        os.mkdir(os.path.join(root, b"sub"))
        self.write("tree/sub/good.hl7", self.good)
        self.write("tree/b\nnew line.hl7", b"")
        self.write("tree/.hidden.hl7", self.good)
        os.mkfifo(os.path.join(root, b"fifo"))
        os.symlink(b"sub/good.hl7", os.path.join(root, b"to-file"))
        os.symlink(b"sub", os.path.join(root, b"to-sub"))
        named = self.path("named-fifo")
        os.mkfifo(named)
        listed = self.path("names")
        with open(listed, "wb") as f:
            f.write(b"missing.hl7\0" + root + b"/sub\0")
        t = root.decode()
        # No module is loaded and no FIFO is opened: neither blocks nor fails.
        started = time.monotonic()
        result = self.run_bytes([b"--list-files0", b"--module=/nonexistent.so", root, named,
                                 b"--files0-from", listed])
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(b"\0"), [
            root + b"/b\nnew line.hl7", root + b"/sub/good.hl7", root + b"/to-file", named,
            b"missing.hl7", root + b"/sub/good.hl7", b""])
        self.assertEqual(result.stderr.decode().splitlines(), [
            "hl7dump: %s/fifo: skipped: a FIFO" % t,
            "hl7dump: %s/to-sub: skipped: symbolic link to a directory, not followed" % t,
        ])
        quiet = self.run_bytes([b"--list-files0", b"-q", root])
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))

        # What cannot be listed is named, with status 1; the rest is listed.
        for args, stderr in (([b"--files0-from", self.path("empty-name")],
                              "hl7dump: : empty file name"),
                             ([b"-", root + b"/sub"], "hl7dump: -: standard input is no file to list")):
            with open(self.path("empty-name"), "wb") as f:
                f.write(b"\0" + root + b"/sub\0")
            failed = self.run_bytes([b"--list-files0", *args])
            self.assertEqual((failed.returncode, failed.stderr.decode().splitlines()), (1, [stderr]))
            self.assertEqual(failed.stdout, root + b"/sub/good.hl7\0")


# ---- Terminals -------------------------------------------------------------------


def run_with_terminal(args, terminal_stdout, terminal_stderr, env=None, feed=None, feed_delay=0.0):
    """Runs hl7dump with standard output and/or standard error on a pseudo
    terminal. feed, when given, is written to standard input in two halves
    with feed_delay seconds between them. Returns (code, stdout, stderr)."""
    master, slave = pty.openpty()
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.update(env or {})
    process = subprocess.Popen(
        [HL7DUMP] + args, cwd=FIXTURES, env=full_env,
        stdin=subprocess.PIPE if feed is not None else subprocess.DEVNULL,
        stdout=slave if terminal_stdout else subprocess.PIPE,
        stderr=slave if terminal_stderr else subprocess.PIPE)
    os.close(slave)
    if feed is not None:
        process.stdin.write(feed[: len(feed) // 2])
        process.stdin.flush()
        time.sleep(feed_delay)
        process.stdin.write(feed[len(feed) // 2:])
        process.stdin.close()
    captured = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            data = os.read(master, 65536)
        except OSError:  # the last writer closed the terminal
            break
        if not data:
            break
        captured += data
    os.close(master)
    stdout = b"" if terminal_stdout else process.stdout.read()
    stderr = b"" if terminal_stderr else process.stderr.read()
    code = process.wait(timeout=60)
    if terminal_stdout:
        stdout = captured
    else:
        stderr = captured
    return code, stdout.replace(b"\r\n", b"\n"), stderr


class RunFiles(FolderCase):
    """The files a run writes against the files it reads: closed standard
    descriptors, one file under two names, links, its own output in the
    folder it reads."""

    def hl7(self, name="a.hl7"):
        return self.write(name, self.good)

    def test_closed_standard_descriptors_stay_closed_to_the_files(self):
        # A closed descriptor 1 or 2 must not become the report's: the JSON
        # goes to the -o file, the report holds report lines, and with
        # standard error closed a failure is no report line's text.
        source = self.hl7()
        out, report = self.path("o.json"), self.path("r.jsonl")
        missing = self.path("missing.hl7")
        want_json = ordered_json(expected("obx_nte.json").decode("utf-8"))
        for closed in ("1", "2", "0 1 2"):
            with self.subTest(closed=closed):
                shell = "exec " + " ".join("%s>&-" % fd if fd != "0" else "<&-" for fd in closed.split())
                args = " ".join("'%s'" % a.decode() for a in
                                [HL7DUMP.encode(), b"-f", b"json", b"-o", out, b"--report=" + report,
                                 source, missing])
                result = subprocess.run(["sh", "-c", shell + "; " + args], cwd=self.dir,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                with open(out, "rb") as f:
                    docs = f.read().splitlines()
                self.assertEqual(len(docs), 1)
                got = ordered_json(docs[0].decode("utf-8"))
                self.assertEqual([pair for pair in got if pair[0] != "file"],
                                 [pair for pair in want_json if pair[0] != "file"])
                with open(report, "rb") as f:
                    lines = [json.loads(line) for line in f.read().splitlines()]
                self.assertEqual([(l["index"], l["status"]) for l in lines], [(0, "ok"), (1, "failed")])
                self.assertEqual(lines[1]["message"], "cannot open: No such file or directory")

    def test_one_file_under_two_names_is_a_usage_error(self):
        # Refused before anything is truncated or made: the input keeps its
        # bytes, the folder gets no output and no temporary file.
        source = self.hl7()
        out = self.write("out.json", b"old output\n")
        report = self.write("r.jsonl", b"old report\n")
        os.link(source, self.path("hard.hl7"))
        os.symlink(b"a.hl7", self.path("soft.hl7"))
        cases = [
            # (arguments, standard input, standard output, name in the message, cause)
            ([b"--report=" + source, source], None, None, source, b"input file is output file"),
            ([b"--report=hard.hl7", b"soft.hl7"], None, None, b"soft.hl7", b"input file is output file"),
            ([b"-o", source, source], None, None, source, b"input file is output file"),
            ([b"--files0-from=-", b"--report", source], source + b"\0", None, source,
             b"input file is output file"),
            ([b"--report", b"soft.hl7", b"-"], "file", None, b"-", b"input file is output file"),
            ([b"-"], "file", source, b"-", b"input file is output file"),
            ([b"-o", out, b"--report", out, source], None, None, out, b"the report is the output file"),
            ([b"--report", report, source], None, report, report, b"the report is the output file"),
            ([b"-o", out, b"--report=/dev/stdout", source], None, None, b"/dev/stdout",
             b"the report is the output file"),
        ]
        for args, given, stdout_file, name, cause in cases:
            with self.subTest(args=args):
                with open(stdout_file or os.devnull, "ab") as stdout, open(source, "rb") as stdin:
                    if given == "file":
                        result = self.run_bytes([b"-f", b"json"] + args, cwd=self.dir, stdin=stdin,
                                                stdout=stdout)
                    else:
                        result = self.run_bytes([b"-f", b"json"] + args, cwd=self.dir, input=given,
                                                stdout=stdout)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, b"hl7dump: " + name + b": " + cause + b"\n")
                with open(source, "rb") as f:
                    self.assertEqual(f.read(), self.good)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"old output\n")
                with open(report, "rb") as f:
                    self.assertEqual(f.read(), b"old report\n")
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 [b"a.hl7", b"hard.hl7", b"out.json", b"r.jsonl", b"soft.hl7"])

    def test_output_onto_a_dangling_link_is_written_through(self):
        # As "> link" in a shell: the file the link names is made, and the
        # link stays a link; also through a second link and into a folder.
        source = self.hl7()
        os.mkdir(self.path("sub"))
        cases = [
            (b"link.json", b"new.json", b"new.json"),
            (b"chain.json", b"link2.json", b"sub/deep.json"),
        ]
        os.symlink(b"sub/deep.json", self.path("link2.json"))
        for link, points_to, made in cases:
            with self.subTest(link=link):
                os.symlink(points_to, self.path(link))
                result = self.run_bytes([b"-f", b"json", b"-o", self.path(link), source])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(os.path.islink(self.path(link)))
                with open(self.path(made), "rb") as f:
                    got = ordered_json(f.read().decode("utf-8"))
                self.assertIn(("bytes", 81), got)
                self.assertEqual(os.readlink(self.path(link)), points_to)
        self.assertEqual(sorted(os.listdir(self.path("sub"))), [b"deep.json"])

    def test_own_output_in_the_folder_read_is_passed_over(self):
        # The output redirected into the folder that is read, and the -o
        # file and the report there: each is named once and not read.
        cases = [
            # (folder, -o name, --report name, redirected name)
            (b"redirected", None, None, b"out.txt"),
            (b"named", b"old.json", b"r.jsonl", None),
        ]
        for folder, output, report, redirected in cases:
            with self.subTest(folder=folder):
                folder = self.path(folder)
                os.mkdir(folder)
                self.write(os.path.join(folder, b"a.hl7"), self.good)
                args = [b"-f", b"json"]
                if output:
                    self.write(os.path.join(folder, output), b"previous run\n")
                    args += [b"-o", os.path.join(folder, output)]
                if report:
                    self.write(os.path.join(folder, report), b"")
                    args += [b"--report", os.path.join(folder, report)]
                written = os.path.join(folder, redirected or output)
                with open(written, "ab") if redirected else open(os.devnull, "wb") as stdout:
                    result = self.run_bytes(args + [folder], stdout=stdout)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"".join(
                    b"hl7dump: " + os.path.join(folder, name) + b": input file is output file\n"
                    for name in sorted(n for n in (output, report, redirected) if n)))
                with open(written, "rb") as f:
                    docs = f.read().splitlines()
                self.assertEqual([json.loads(d)["file"] for d in docs],
                                 [os.path.join(folder, b"a.hl7").decode()])


class MemoryLimit(FolderCase):
    """Under a limit on the address space, -j N reads every document -j 1
    reads (fewer jobs, or a document read again alone)."""

    LIMIT_KB = 60000

    def run_limited(self, args, limit_kb):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
        full_env = dict(os.environ)
        full_env.pop("NO_COLOR", None)
        return subprocess.run([HL7DUMP.encode()] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=full_env, timeout=120, preexec_fn=limit)

    def test_jobs_under_an_address_space_limit(self):
        if SANITIZE:
            self.skipTest("sanitizers reserve more address space than the limit")
        # Ten small documents, where the threads are what the limit cannot
        # hold, and four of 5 MB, whose token streams it holds one at a time
        # and not four at once.
        small, big = self.path("small"), self.path("big")
        os.mkdir(small)
        os.mkdir(big)
        for i in range(10):
            self.write(os.path.join(small, b"m%d.hl7" % i),
                       b"MSH|^~\\&|A|B|C|D|20200101||ADT^A01|%d|P|2.5\rPID|1||%d\r" % (i, i))
        observations = b"OBX|1|ST|X^Y||" + b"v" * 60 + b"\r"
        for i in range(4):
            self.write(os.path.join(big, b"b%d.hl7" % i),
                       b"MSH|^~\\&|A|B|C|D|20200101||ORU^R01|%d|P|2.5\r" % i + observations * 70000)
        for folder, count, limit_kb, jobs in [(small, 10, 60000, b"4"), (small, 10, 60000, b"8"),
                                              (small, 10, 60000, b"32"), (small, 10, 200000, b"32"),
                                              (big, 4, 300000, b"4")]:
            with self.subTest(folder=folder, limit_kb=limit_kb, jobs=jobs):
                one = self.run_limited([b"-f", b"json", b"-j", b"1", folder], limit_kb)
                if one.returncode != 0:
                    self.skipTest("-j 1 itself does not read within %d KB here" % limit_kb)
                ids = [json.loads(line)["file"] for line in one.stdout.splitlines()]
                self.assertEqual(len(ids), count)
                result = self.run_limited([b"-f", b"json", b"-j", jobs, folder], limit_kb)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, one.stdout)
                # At most the one line that says the batch runs with fewer jobs.
                lines = result.stderr.splitlines()
                self.assertLessEqual(len(lines), 1, result.stderr)
                for line in lines:
                    self.assertRegex(line, rb"^hl7dump: (cannot start worker thread \d+ of \d+: .*|"
                                           rb"the address-space limit \(%d KiB\) holds \d+ of %s jobs); "
                                           rb"reading with \d+( jobs?)?$" % (limit_kb, jobs))


class Terminal(Hl7DumpCase):
    def test_colour_on_a_terminal(self):
        code, stdout, _ = run_with_terminal(["obx_nte.hl7"], True, False)
        self.assertEqual(code, 0)
        self.assertIn(b"\x1b[1;34mMSH\x1b[0m\n", stdout)
        self.assertIn(b"\x1b[36mSending Application:\x1b[0m LAB\n", stdout)
        plain = re.sub(rb"\x1b\[[0-9;]*m", b"", stdout)
        self.assertEqual(plain, expected("obx_nte.txt"))

    def test_no_colour_with_no_color(self):
        code, stdout, _ = run_with_terminal(["obx_nte.hl7"], True, False, env={"NO_COLOR": "1"})
        self.assertEqual(code, 0)
        self.assertEqual(stdout, expected("obx_nte.txt"))

    def test_progress_bar_for_a_long_batch(self):
        # Standard input that arrives slowly keeps the batch going for more
        # than a second, which brings up the bar on a terminal's standard
        # error. The bar counts the bytes served so far of the file in
        # progress, not only finished files.
        body = fixture("obx_nte.hl7") + b"".join(
            b"OBX|%d|ST|||value %d\r" % (i, i) for i in range(1, 30000))
        self.assertGreater(len(body) // 2, 300000)
        # (Only the properties: standard output is read after the terminal.)
        code, stdout, stderr = run_with_terminal(["-f", "json", "-p", "-"], False, True,
                                                 feed=body, feed_delay=1.6)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(json.loads(stdout)["bytes"], len(body))
        lines = re.findall(rb"\r(\[[#.]{24}\]  [^\r\x1b]*)\x1b\[K", stderr)
        self.assertGreater(len(lines), 1, stderr)
        # The bar is full only at the end: every line but the last, drawn
        # once the output is written, counts the file as not done.
        for line in lines[:-1]:
            self.assertRegex(line.decode(), r"^\[[#.]*\.\]  0/1 files  \d+\.\d\d MB  \d+\.\d\d MB/s$")
        self.assertRegex(lines[-1].decode(), r"^\[#{24}\]  1/1 files  \d+\.\d\d MB  \d+\.\d\d MB/s$")
        moving = [float(re.search(rb"files  ([0-9.]+) MB", l).group(1)) for l in lines]
        self.assertGreaterEqual(max(moving), 0.2, "the bytes of the file in progress are counted")
        self.assertTrue(stderr.endswith(b"\r\x1b[K"), "the bar is cleared at the end")

    def test_progress_covers_reading_and_delivering(self):
        # A regular file, so that the bar follows its size: reading it fills
        # 60 % of the bar, delivering its chunks (many: 64 bytes each) the
        # rest, and the bar is full only once the output is written. The run
        # is held up (SIGSTOP) for 1.2 s once it has opened the file, so that
        # the bar comes up however fast the machine is.
        if not os.path.isdir("/proc/self/fd"):
            self.skipTest("needs /proc")
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "big.hl7")
            with open(big, "wb") as f:
                f.write(fixture("obx_nte.hl7"))
                f.write(b"".join(b"OBX|%d|ST|||value %d of a long document\r" % (i, i)
                                 for i in range(1, 500000)))
            master, slave = pty.openpty()
            process = subprocess.Popen([HL7DUMP, "-f", "json", "-s", "64", big], cwd=FIXTURES,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=slave)
            os.close(slave)
            fds = "/proc/%d/fd" % process.pid
            deadline = time.time() + 30
            while time.time() < deadline:
                try:
                    if any(os.readlink(os.path.join(fds, fd)) == big for fd in os.listdir(fds)):
                        break
                except OSError:
                    pass
                time.sleep(0.001)
            process.send_signal(signal.SIGSTOP)
            time.sleep(1.2)
            process.send_signal(signal.SIGCONT)
            captured = b""
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    break
                try:
                    data = os.read(master, 65536)
                except OSError:
                    break
                if not data:
                    break
                captured += data
            os.close(master)
            self.assertEqual(process.wait(timeout=60), 0)
        lines = re.findall(rb"\r(\[[#.]{24}\]  [^\r\x1b]*)\x1b\[K", captured)
        self.assertGreater(len(lines), 1, captured)
        # (No ETA before the first byte is taken.)
        pattern = r"^\[(#*)\.*\]  (\d)/1 files  \d+\.\d\d MB  \d+\.\d\d MB/s(?:  ETA (\d+):(\d\d))?$"
        fills = []
        for line in lines[:-1]:
            match = re.match(pattern, line.decode())
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(2), "0")
            fills.append(len(match.group(1)))
        self.assertEqual(fills, sorted(fills), "the bar never goes back")
        self.assertLess(max(fills), 24, "not full before the end")
        # Some line shows the reading done (60 % of 24 is 14) and the
        # delivering not: the second phase is counted.
        self.assertTrue(any(14 <= n < 24 for n in fills), lines)
        last = re.match(pattern, lines[-1].decode())
        self.assertIsNotNone(last, lines[-1])
        self.assertEqual((len(last.group(1)), last.group(2), last.group(3), last.group(4)),
                         (24, "1", "0", "00"))
        self.assertTrue(captured.endswith(b"\r\x1b[K"), "the bar is cleared at the end")

    def test_no_progress_bar_off_a_terminal(self):
        with open(os.path.join(FIXTURES, "obx_nte.hl7"), "rb") as body:
            process = subprocess.Popen([HL7DUMP, "-f", "json", "-"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            process.stdin.write(body.read(20))
            process.stdin.flush()
            time.sleep(1.4)
            stdout, stderr = process.communicate(body.read())
        self.assertEqual(process.returncode, 0)
        self.assertEqual(stderr, b"")

    def test_no_operand_on_a_terminal_is_a_usage_error(self):
        master, slave = pty.openpty()
        try:
            result = subprocess.run([HL7DUMP], stdin=slave, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=30)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["hl7dump: no input files (use - to read standard input)", TRY_HELP])


# ---- Real files ------------------------------------------------------------------------


class Corpus(Hl7DumpCase):
    """Every real file in the corpus gives valid JSON and XML, one object per
    file read, and the same with four workers as with one and with the
    smallest chunks as with the default."""

    def setUp(self):
        if not CORPUS or not os.path.isdir(CORPUS):
            self.skipTest("no corpus folder")
        self.count = 0
        for folder, dirs, names in os.walk(CORPUS):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            self.count += len([n for n in names if not n.startswith(".")])

    def test_json_for_every_file(self):
        one = run(["-f", "json", CORPUS])
        four = run(["-f", "json", "-j", "4", CORPUS])
        self.assertIn(one.returncode, (0, 1))
        self.assertEqual(four.stdout, one.stdout)
        self.assertEqual(four.stderr, one.stderr)
        objects = json_lines(one.stdout)
        # A file with no HL7 segment is named on standard error and shown
        # in the output: it is not a failure.
        failures = [line for line in one.stderr.decode().splitlines()
                    if not line.endswith(": no HL7 segment")]
        self.assertEqual(len(objects) + len(failures), self.count)
        self.assertEqual(one.returncode, 1 if failures else 0)
        for line in failures:
            self.assertRegex(line, r"^hl7dump: .+: (empty input|.+)$")
        self.assertJq(one.stdout)
        self.assertTrue(any(o["elements"] for o in objects))
        # Long texts split over the smallest chunks come back whole.
        small = run(["-f", "json", "-j", "4", "--chunk-size", "64", CORPUS])
        self.assertEqual(small.stdout, one.stdout)

    def test_xml_for_every_file(self):
        result = run(["-f", "xml", "-j", "4", CORPUS])
        self.assertIn(result.returncode, (0, 1))
        self.assertWellFormedXml(result.stdout)
        text = run(["-j", "4", CORPUS])
        text.stdout.decode("utf-8")


def main():
    if not HL7DUMP or not os.path.exists(HL7DUMP):
        print("HL7DUMP must name the built hl7dump binary", file=sys.stderr)
        return 1
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
