#!/usr/bin/env python3
"""hl7dump reads a file of more than 4 GiB (run by ctest in 32-bit builds,
where off_t, stat and fopen must be the 64-bit ones).

The file is sparse: a message header, a hole of 4 GiB of NUL bytes (a
segment the module passes over, which costs the disk nothing), and a last
segment that lies past 4 GiB. Its property in the output shows that the
bytes past 4 GiB were read and parsed; --stats shows that the byte count
did not wrap. The environment gives HL7DUMP, the binary. The file is made in
/dev/shm where there is one, whose holes read as the zero page (about 0.3 s
for the whole file, where a disk file system fills 4 GiB of page cache with
zeros first, several seconds), else in the working directory, and removed
afterwards.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HL7DUMP = os.environ.get("HL7DUMP", "")
HEAD = b"MSH|^~\\&|LARGE|SITE|||20261226000000||ADT^A01|LF1|P|2.5\r"
TAIL = b"\rNTE|1|L|past four GiB\r"
OFFSET = (4 << 30) + (1 << 20)
SIZE = OFFSET + len(TAIL)

# Written by hand from the two segments and the text format's layout.
EXPECTED = (
    "File: large.hl7\n"
    "Properties\n"
    "  MSH--Message Control ID: LF1\n"
    "  MSH--Message Type: ADT A01\n"
    "  MSH--Processing ID: P\n"
    "  MSH--Version ID: 2.5\n"
    "  NTE--Comment: past four GiB\n"
    "  NTE--Set ID - NTE: 1\n"
    "  NTE--Source of Comment: L\n"
)


class LargeFile(unittest.TestCase):
    def test_file_past_4_gib(self):
        shm = "/dev/shm"
        where = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else os.getcwd()
        with tempfile.TemporaryDirectory(dir=where, prefix="hl7dump-large-") as folder:
            path = os.path.join(folder, "large.hl7")
            with open(path, "wb") as f:
                f.write(HEAD)
                f.seek(OFFSET)
                f.write(TAIL)
            self.assertEqual(os.path.getsize(path), SIZE)
            if os.stat(path).st_blocks * 512 > (64 << 20):
                self.skipTest("the file system keeps no sparse files")
            done = subprocess.run([HL7DUMP, "--properties", "--stats", "large.hl7"], cwd=folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            self.assertEqual(done.stdout.decode(), EXPECTED)
            self.assertIn(" 0 failed, %d bytes " % SIZE, done.stderr.decode())


if __name__ == "__main__":
    if not HL7DUMP:
        sys.exit("HL7DUMP is not set")
    result = unittest.main(exit=False).result
    # 77: ctest reports the test as skipped rather than passed.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
