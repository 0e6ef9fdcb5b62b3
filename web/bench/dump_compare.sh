#!/usr/bin/env bash
# hl7dump-wasm against the native hl7dump on one document, in one run:
# ROUNDS pairs of one native and one wasm process, alternated so that both
# see the same machine. For each side, the median of hl7dump's own --stats
# time (from the start of main: the reading and writing, no process start)
# and of the whole process (node's start and the wasm compile included);
# then the ratios native / wasm of those medians (the speed of the wasm
# build as a share of the native one). Pin it to a core to compare:
#
#   taskset -c 3 web/bench/dump_compare.sh HL7DUMP HL7DUMP_WASM_JS DOCUMENT [ROUNDS] [FORMAT]
#
# HL7DUMP is a native hl7dump (build/wasm/native/bin/hl7dump),
# HL7DUMP_WASM_JS the wasm one's script (build/wasm/bin/hl7dump-wasm.js);
# the output of both goes to /dev/null. NODE_OPTIONS reaches node as usual.
set -euo pipefail
native=$1 wasm=$2 doc=$3 rounds=${4:-7} format=${5:-json}

# Runs one process; prints "STATS_SECONDS WHOLE_SECONDS".
run() {
  local start end stats
  start=$(date +%s%N)
  stats=$("$@" --format "$format" --stats "$doc" 2>&1 >/dev/null | sed -n 's/.* in \([0-9.]*\) s, .*/\1/p')
  end=$(date +%s%N)
  [[ -n $stats ]] || { echo "dump_compare.sh: $1 printed no --stats line for $doc" >&2; exit 1; }
  echo "$stats $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')"
}

rows=()
for ((i = 1; i <= rounds; i++)); do
  rows+=("$(run "$native") $(run node "$wasm")")
done
printf '%s\n' "${rows[@]}" | awk -v doc="$doc" -v rounds="$rounds" '
  function median(column,   n, i, j, v, t) {
    n = 0
    for (i = 1; i <= NR; i++) v[++n] = cell[i, column]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { for (c = 1; c <= 4; c++) cell[NR, c] = $c }
  END {
    ns = median(1); nw = median(2); ws = median(3); ww = median(4)
    printf "%s, %d rounds: native %.3f s (whole process %.3f s), wasm %.3f s (whole process %.3f s)\n", doc, rounds, ns, nw, ws, ww
    printf "wasm / native speed: %.2f (--stats), %.2f (whole processes)\n", ns / ws, nw / ww
  }'
