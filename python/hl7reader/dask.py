"""python3 -m hl7reader.dask: convert HL7 files to JSON Lines partitions on
a Dask cluster.

    python3 -m hl7reader.dask [OPTION]... INPUT... OUTPUT_DIR

--scheduler is the address of a running Dask scheduler (tcp://HOST:8786),
or local[:N] for a cluster of N worker processes on this machine (default:
one per core). Exit status: 0 when every file was converted, 1 when a file
failed or a task did not finish (see OUTPUT_DIR/manifest.jsonl; running the
same command again does only what is not done), 2 for a usage error.
"""

import argparse
import os
import sys

from .conversion import ConversionError, convert
from .hl7dump import DEFAULT_FILES_PER_TASK, Hl7dumpError

PROGRAM = "python3 -m hl7reader.dask"


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a whole number above 0: {text!r}")
    return value


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Convert HL7 v2 files to JSON Lines partitions (hl7dump --format json), "
                    "one Dask task and one hl7dump process per batch of files, with a manifest "
                    "of every file. Running it again over the same OUTPUT_DIR redoes only "
                    "partitions that are missing or not done.",
        epilog="Exit status: 0 all files converted; 1 some file failed or some task did not "
               "finish (see OUTPUT_DIR/manifest.jsonl); 2 usage error.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="files, directories (read recursively) or glob patterns")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR")
    parser.add_argument("--scheduler", default="local", metavar="ADDRESS|local[:N]",
                        help="a Dask scheduler's address, or local[:N] for N worker processes "
                             "on this machine (default: local, one worker per core)")
    parser.add_argument("--files-per-task", type=_positive, default=DEFAULT_FILES_PER_TASK,
                        metavar="N", help=f"files per task and partition (default "
                                          f"{DEFAULT_FILES_PER_TASK})")
    parser.add_argument("--retry-failed", action="store_true",
                        help="write again the partitions that hold a file that failed "
                             "(after a missing mount or a module fix)")
    parser.add_argument("--gzip", action="store_true",
                        help="write gzip-compressed partitions (part-NNNNN.jsonl.gz)")
    parser.add_argument("-p", "--properties", action="store_true",
                        help="only the document properties (hl7dump --properties)")
    parser.add_argument("-c", "--charset", action="store_true",
                        help="only the character set (hl7dump --charset; with -p: both)")
    parser.add_argument("--hl7dump", metavar="PATH",
                        help="the hl7dump to run (default: $HL7DUMP, else hl7dump on PATH); "
                             "every worker must have it at this path")
    parser.add_argument("-m", "--module", metavar="PATH",
                        help="the reader module hl7dump loads (hl7dump --module)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (there is none unless standard output is a "
                             "terminal)")
    return parser


def _client(scheduler):
    """A distributed Client for --scheduler, and the LocalCluster it made (or None)."""
    from distributed import Client, LocalCluster

    if scheduler == "local" or scheduler.startswith("local:"):
        workers = os.cpu_count() or 1
        if scheduler != "local":
            workers = _positive(scheduler[len("local:"):])
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        return Client(cluster), cluster
    return Client(scheduler, timeout="10s"), None


def main(argv=None):
    parser = _parser()
    options = parser.parse_args(argv)
    if options.scheduler.startswith("local:"):
        try:
            _positive(options.scheduler[len("local:"):])
        except argparse.ArgumentTypeError:
            parser.error(f"--scheduler: local:N needs a number of workers above 0, "
                         f"not {options.scheduler!r}")
    try:
        import distributed  # noqa: F401
    except ImportError:
        print(f"{PROGRAM}: Dask's distributed package is not installed for {sys.executable} "
              "(Debian: apt-get install python3-distributed python3-pandas)", file=sys.stderr)
        return 1

    progress = not options.no_progress and sys.stdout.isatty()
    try:
        client, cluster = _client(options.scheduler)
    except (OSError, TimeoutError) as error:
        print(f"{PROGRAM}: cannot reach the Dask scheduler at {options.scheduler}: {error}",
              file=sys.stderr)
        return 1
    try:
        with client:
            report = convert(options.inputs, options.output_dir, client=client,
                             files_per_task=options.files_per_task,
                             compression="gzip" if options.gzip else None,
                             hl7dump=options.hl7dump, progress=progress,
                             retry_failed=options.retry_failed,
                             properties=options.properties, charset=options.charset,
                             module=options.module)
    except (ConversionError, Hl7dumpError, OSError) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; the same command again finishes the conversion",
              file=sys.stderr)
        return 130
    finally:
        if cluster is not None:
            cluster.close()
    for message in report.errors:
        print(f"{PROGRAM}: {message}", file=sys.stderr)
    print(f"{PROGRAM}: {report}", file=sys.stderr)
    return 0 if report.failed == 0 and report.pending == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
