#!/usr/bin/env bash
# The web platform stage of CI: the module built for WebAssembly, its npm
# package and viewer page, tested under node and in headless chromium
# (cmake --workflow --preset wasm). hl7dump-wasm is checked against the
# native hl7dump: the default tree's when there is one (CI built and tested
# it), else one the workflow builds from the same sources; the corpus
# (cmake/corpus.cmake) is compared when there.
#
#   scripts/ci-web.sh            the workflow (.ci/run has installed its packages)
#   scripts/ci-web.sh install    first the web group of scripts/packages.list
#
# Prints how long the install and the stage took.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

INSTALL=0
for arg in "$@"; do
  case $arg in
    install) INSTALL=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "ci-web.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
[ "$INSTALL" = 0 ] || bash scripts/packages.sh web
installed=$(date +%s)

# Debian's emcc finds the node modules it needs (acorn) only here with a
# node that is not Debian's own; the preset sets it too.
export NODE_PATH=/usr/share/nodejs
# The reference hl7dump: the one the caller names in HL7DUMP_REFERENCE
# (.ci/run names the default tree's, built and tested before); else the
# default tree's, brought up to date, where there is one; otherwise the wasm
# workflow builds one of its own.
if [ -n "${HL7DUMP_REFERENCE:-}" ]; then
  [ -x "$HL7DUMP_REFERENCE" ] || { echo "ci-web.sh: HL7DUMP_REFERENCE=$HL7DUMP_REFERENCE is no program" >&2; exit 1; }
elif [ -f build/default/CMakeCache.txt ] && cmake --build build/default --target hl7dump >/dev/null; then
  export HL7DUMP_REFERENCE=$PWD/build/default/bin/hl7dump
fi
cmake --workflow --preset wasm
finished=$(date +%s)
echo "ci-web.sh: install $((installed - started)) s, wasm workflow $((finished - installed)) s"
