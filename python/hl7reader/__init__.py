"""hl7reader on Dask: read and convert HL7 v2 archives with hl7dump on a
Dask cluster, one hl7dump process per batch of files.

    read_hl7(paths_or_globs, ...)          a Dask bag of hl7dump's JSON objects
    properties_frame(paths_or_globs, ...)  a Dask dataframe of (file, key, value)
    convert(inputs, output_dir, ...)       JSON Lines partitions and a manifest

The command line is ``python3 -m hl7reader.dask``; see docs/scale-out.md.
Dask is needed only by these three; hl7reader.hl7dump is standard library.
"""

from .conversion import ConversionError, ConvertReport, convert, read_manifest
from .frames import properties_frame, read_hl7
from .hl7dump import DocumentError, Hl7dumpError, find_hl7dump

__all__ = ["read_hl7", "properties_frame", "convert", "read_manifest", "ConvertReport",
           "ConversionError", "DocumentError", "Hl7dumpError", "find_hl7dump"]
