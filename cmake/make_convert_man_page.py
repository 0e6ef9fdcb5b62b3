"""hl7reader-convert(1), made from the command's own argument parser so that
the page says what --help says: its description, every option with its
help, the exit statuses. Written gzipped (gzip -9n: no name, no time).

    python3 make_convert_man_page.py SOURCE_DIR VERSION OUTPUT.1.gz
"""

from __future__ import annotations

import argparse
import gzip
import os
import sys


def roff(text: str) -> str:
    """text as roff running text: backslashes and hyphens escaped, no line
    that starts with a control character."""
    text = " ".join(text.split()).replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def option_line(action: argparse.Action) -> str:
    """-x, --long METAVAR in bold and italics."""
    metavar = ""
    if action.nargs != 0:
        metavar = " \\fI" + roff(action.metavar or action.dest.upper()) + "\\fR"
    return ", ".join("\\fB" + roff(flag) + "\\fR" + metavar for flag in action.option_strings)


def page(parser: argparse.ArgumentParser, version: str) -> str:
    formatter = parser._get_formatter()
    lines = [f'.TH HL7READER\\-CONVERT 1 "" "hl7reader {version}" "User Commands"',
             ".SH NAME",
             "hl7reader\\-convert \\- convert HL7 v2 files to JSON Lines partitions on a Dask "
             "cluster",
             ".SH SYNOPSIS",
             ".B hl7reader\\-convert",
             "[\\fIOPTION\\fR]... \\fIINPUT\\fR... \\fIOUTPUT_DIR\\fR",
             ".br",
             ".B python3 \\-m hl7reader",
             "[\\fIOPTION\\fR]... \\fIINPUT\\fR... \\fIOUTPUT_DIR\\fR",
             ".SH DESCRIPTION",
             roff(parser.description or ""),
             ".SH OPTIONS"]
    for action in parser._actions:
        if not action.option_strings or action.help == argparse.SUPPRESS:
            continue
        lines += [".TP", option_line(action), roff(formatter._expand_help(action))]
    lines += [".SH ARGUMENTS"]
    for action in parser._actions:
        if not action.option_strings:
            lines += [".TP", "\\fI" + roff(action.metavar or action.dest) + "\\fR",
                      roff(formatter._expand_help(action) if action.help
                           else "the folder the partitions and the manifest go to")]
    lines += [".SH \"EXIT STATUS\"", roff(parser.epilog or ""),
              ".SH \"SEE ALSO\"",
              "\\fBhl7dump\\fR(1); /usr/share/doc/python3\\-hl7reader/scale\\-out.md, the "
              "guide to conversions on a Dask cluster."]
    return "\n".join(lines) + "\n"


def main() -> int:
    source, version, output = sys.argv[1:]
    sys.path.insert(0, os.path.join(source, "python"))
    sys.dont_write_bytecode = True
    from hl7reader.cli import _parser

    text = page(_parser(), version).encode("utf-8")
    with open(output + ".tmp", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw,
                           mtime=0) as out:
            out.write(text)
    os.replace(output + ".tmp", output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
