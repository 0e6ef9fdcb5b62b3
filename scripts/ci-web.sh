#!/usr/bin/env bash
# The web platform stage of CI: the module built for WebAssembly, its npm
# package and viewer page, tested under node and in headless chromium
# (cmake --workflow --preset wasm). hl7dump-wasm is checked against the
# native hl7dump of the default preset, which must be built first.
#
#   scripts/ci-web.sh                 install what is missing, then the workflow
#   scripts/ci-web.sh --no-install    the workflow only
#
# Prints how long the install and the stage took.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

INSTALL=1
for arg in "$@"; do
  case $arg in
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "ci-web.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

if [ ! -x build/default/bin/hl7dump ]; then
  echo "ci-web.sh: build/default/bin/hl7dump is missing: run cmake --workflow --preset default first" >&2
  exit 1
fi

started=$(date +%s)
if [ "$INSTALL" = 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  wanted=(emscripten chromium)
  # node and npm as the machine has them; Debian's only where there are none.
  command -v node >/dev/null || wanted+=(nodejs)
  command -v npm >/dev/null || wanted+=(npm)
  apt-get install -y --no-install-recommends "${wanted[@]}"
fi
installed=$(date +%s)

# Debian's emcc finds the node modules it needs (acorn) only here with a
# node that is not Debian's own; the preset sets it too.
export NODE_PATH=/usr/share/nodejs
cmake --workflow --preset wasm
finished=$(date +%s)
echo "ci-web.sh: install $((installed - started)) s, wasm workflow $((finished - installed)) s"
