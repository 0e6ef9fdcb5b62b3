"""hl7reader on Dask: read and convert HL7 v2 archives with hl7dump on a
Dask cluster, one hl7dump process per batch of files.

    read_hl7(paths_or_globs, ...)          a Dask bag of hl7dump's JSON objects
    properties_frame(paths_or_globs, ...)  a Dask dataframe of (file, message, key, value)
    convert(inputs, output_dir, ...)       JSON Lines partitions and a manifest

The command line is ``hl7reader-convert`` (or ``python3 -m hl7reader``); see
docs/scale-out.md. Dask is needed only by these three (the ``dask`` extra);
hl7reader.hl7dump is standard library.

What the data holds is the module's rendering for a filter host: only the
segment kinds it renders, fields cut at 250 bytes with no marker, escape
sequences dropped, components joined with spaces (docs/host-integration.md).
"""

from .atomic import OutputError, TransientError
from .conversion import ConversionError, ConvertReport, WorkerError, convert, read_manifest
from .frames import properties_frame, read_hl7, split_property_key
from .hl7dump import DocumentError, Hl7dumpError, Outcome, find_hl7dump, list_inputs, run_batch

# The project's version, as include/hl7reader/host_abi.h states it (the test
# hl7_version_everywhere compares them); pyproject.toml takes it from here.
__version__ = "0.1.0"

__all__ = ["read_hl7", "properties_frame", "split_property_key", "convert", "read_manifest",
           "ConvertReport", "ConversionError", "DocumentError", "Hl7dumpError", "OutputError",
           "TransientError", "WorkerError", "Outcome", "find_hl7dump", "list_inputs",
           "run_batch", "__version__"]
