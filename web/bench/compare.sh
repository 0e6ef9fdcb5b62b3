#!/usr/bin/env bash
# The wasm module under node against the native module, on one generated
# document, in one run: ROUNDS pairs of one native and one wasm process,
# each timing REPS pipelines after a warm-up, run back to back so that both
# see the same machine; the ratio of each pair, and their median.
#
#   web/bench/compare.sh HL7_BENCH HL7READER_WASM DOCUMENT [ROUNDS] [REPS]
#
# HL7_BENCH is bench/e2e_bench.cpp built (-DHL7READER_BUILD_BENCH=ON), with
# the native module beside it.
set -euo pipefail
bench=$1 wasm=$2 doc=$3 rounds=${4:-9} reps=${5:-5}
here=$(cd "$(dirname "$0")" && pwd)
ratios=()
for ((i = 1; i <= rounds; i++)); do
  native=$("$bench" --input "$doc" --threads 1 --reps "$reps" | awk -F'|' '/^\| +1 \|/ {gsub(/ /, "", $3); print $3}')
  js=$(node "$here/pipeline.js" --input "$doc" --reps "$reps" --wasm "$wasm" | sed -n 's/^wasm pipeline: median \([0-9.]*\) MB\/s.*/\1/p')
  ratio=$(awk -v a="$js" -v b="$native" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "round $i: native $native MB/s, wasm $js MB/s, wasm / native $ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median wasm / native over %d rounds: %.3f (min %.3f, max %.3f)\n", NR, r[int((NR + 1) / 2)], r[1], r[NR] }'
node "$here/pipeline.js" --input "$doc" --reps 1 --wasm "$wasm" | grep memory
/usr/bin/time -f 'native host process: peak RSS %M KiB' "$bench" --input "$doc" --once module 2>&1 | grep -E 'peak RSS'
