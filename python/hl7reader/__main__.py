"""python3 -m hl7reader: the same command as hl7reader-convert."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
