#!/usr/bin/env bash
# Builds the benchmarks (Release), generates the corpus into the build
# directory, runs hl7_bench with 1, 2, 4 and 8 host threads, the cold-heap
# and FHS-batch variants, the micro-benchmarks, and callgrind on a smaller
# document for instruction counts per input byte.
#
#   bench/run.sh                    everything, results in build/bench/results/
#   SIZE_MB=100 REPS=7 bench/run.sh
#   THREADS=1,2 SKIP_MICRO=1 SKIP_CALLGRIND=1 SKIP_DUMP=1 bench/run.sh
#
# Needs cmake, g++, Google Benchmark (Debian: libbenchmark-dev) and, for the
# instruction counts, valgrind.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
SIZE_MB=${SIZE_MB:-64}
CALLGRIND_MB=${CALLGRIND_MB:-5}
THREADS=${THREADS:-1,2,4,8}
REPS=${REPS:-5}
SEED=${SEED:-1}
JOBS=${JOBS:-$(nproc)}

CORPUS=$BUILD_DIR/corpus
RESULTS=$BUILD_DIR/results
mkdir -p "$CORPUS" "$RESULTS"

if ! dpkg -s libbenchmark-dev >/dev/null 2>&1 && [ ! -f /usr/include/benchmark/benchmark.h ]; then
  echo "run.sh: Google Benchmark is missing (apt-get install libbenchmark-dev)" >&2
  exit 1
fi

echo "== build ($BUILD_DIR, Release)"
# -g adds line tables for callgrind_annotate; the code is the same as without.
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DHL7READER_BUILD_BENCH=ON >"$RESULTS/configure.log"
cmake --build "$BUILD_DIR" -j "$JOBS" --target hl7reader hl7gen hl7_bench hl7_micro_bench hl7dump hl7_property_heap \
  hl7_core_scaling hl7_plain_host \
  >"$RESULTS/build.log"
BIN=$BUILD_DIR/bin

echo "== corpus ($CORPUS)"
MAIN=$CORPUS/traffic-seed$SEED-${SIZE_MB}mb.hl7
FHS=$CORPUS/traffic-seed$SEED-${SIZE_MB}mb-fhs-mixed.hl7
SMALL=$CORPUS/traffic-seed$SEED-${CALLGRIND_MB}mb.hl7
# The batch pair: the same messages with and without their FHS/BHS/BTS/FTS
# lines (LF line ends, so that grep can drop them).
BATCH=$CORPUS/traffic-seed$SEED-${SIZE_MB}mb-fhs-lf.hl7
UNBATCHED=$CORPUS/traffic-seed$SEED-${SIZE_MB}mb-fhs-lf-unbatched.hl7
"$BIN/hl7gen" --seed "$SEED" --size-mb "$SIZE_MB" "$MAIN"
"$BIN/hl7gen" --seed "$SEED" --size-mb "$SIZE_MB" --fhs --eol mixed "$FHS"
"$BIN/hl7gen" --seed "$SEED" --size-mb "$SIZE_MB" --fhs --eol lf "$BATCH"
grep -v -E '^(FHS|BHS|BTS|FTS)' "$BATCH" >"$UNBATCHED"
"$BIN/hl7gen" --seed "$SEED" --size-mb "$CALLGRIND_MB" "$SMALL"

echo "== machine"
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "nproc: $(nproc)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "compiler: $(c++ --version | head -1)"
} | tee "$RESULTS/machine.txt"

echo "== hl7_bench: warm heap, threads $THREADS"
"$BIN/hl7_bench" --input "$MAIN" --threads "$THREADS" --reps "$REPS" | tee "$RESULTS/e2e.txt"

echo "== hl7_bench: cold heap (first document of a fresh host heap), 1 thread"
"$BIN/hl7_bench" --input "$MAIN" --threads 1 --reps 3 --cold-heap | tee "$RESULTS/e2e-cold.txt"

echo "== hl7_plain_host: a malloc/free host (no mallopt), against the same host with glibc trimming off"
# Warm: PLAIN_DOCS documents in one process (the median after the first);
# cold: a process per document. Rounds alternate the two heaps so both see
# the same machine; the flag below is the check that the module leaves a
# plain host its memory for the next document.
PLAIN_DOCS=${PLAIN_DOCS:-4}
PLAIN_ROUNDS=${PLAIN_ROUNDS:-3}
plain_rate() {  # MODE(warm|cold) HEAP(plain|notrim) ARGS...: MB/s
  local mode=$1 heap=$2
  shift 2
  local docs=$PLAIN_DOCS field=5
  if [ "$mode" = cold ]; then docs=1; field=2; fi
  if [ "$heap" = notrim ]; then
    MALLOC_TRIM_THRESHOLD_=4294967295 "$BIN/hl7_plain_host" "$MAIN" --docs "$docs" "$@"
  else
    env -u MALLOC_TRIM_THRESHOLD_ "$BIN/hl7_plain_host" "$MAIN" --docs "$docs" "$@"
  fi | awk -v f=$field '$1 == "cold" { print $f }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
{
  for variant in "properties" "stream-only"; do
    args=()
    [ "$variant" = stream-only ] && args=(--stream-only)
    for mode in warm cold; do
      plain=() notrim=()
      for _ in $(seq "$PLAIN_ROUNDS"); do
        plain+=("$(plain_rate "$mode" plain "${args[@]}")")
        notrim+=("$(plain_rate "$mode" notrim "${args[@]}")")
      done
      p=$(printf '%s\n' "${plain[@]}" | median)
      n=$(printf '%s\n' "${notrim[@]}" | median)
      awk -v v="$variant" -v m="$mode" -v p="$p" -v n="$n" 'BEGIN {
        r = p / n
        printf "%-12s %-5s plain malloc %7.1f MB/s, trimming off %7.1f MB/s, ratio %.2f%s\n", v, m, p, n, r,
          (m == "warm" && r < 0.9) ? "  FLAG: plain-malloc warm below 0.9 x trimming off" : "" }'
    done
  done
} | tee "$RESULTS/plain-host.txt"

echo "== hl7_bench: FHS batches, mixed line ends (numbered messages: many properties), 1 thread"
"$BIN/hl7_bench" --input "$FHS" --threads 1 --reps 3 | tee "$RESULTS/e2e-fhs.txt"

echo "== hl7_bench: batch file against the same messages without batch lines, 1 thread"
{
  "$BIN/hl7_bench" --input "$BATCH" --threads 1 --reps 3
  "$BIN/hl7_bench" --input "$UNBATCHED" --threads 1 --reps 3
} | tee "$RESULTS/e2e-batch-pair.txt"
# The two rows are separate runs; on a busy machine the ratio of their floor-
# relative rates is the steadier figure (the floor does the same work on both).
awk 'BEGIN { n = 0 } /^\| +1 \|/ { module[n] = $4; floor[n] = $6; n++ }
  END { if (n == 2) printf "batch / unbatched time: %.2f (wall), %.2f (each against its floor)\n",
        module[1] / module[0], (module[1] / floor[1]) / (module[0] / floor[0]) }' \
  "$RESULTS/e2e-batch-pair.txt" | tee -a "$RESULTS/e2e-batch-pair.txt"

echo "== hl7_property_heap: module heap per property, host memory at export (batch file)"
"$BIN/hl7_property_heap" "$BATCH" | tee "$RESULTS/property-heap.txt"

if [ -z "${SKIP_MICRO:-}" ]; then
  echo "== hl7_micro_bench"
  "$BIN/hl7_micro_bench" --benchmark_min_time=0.2 | tee "$RESULTS/micro.txt"
fi

if [ -z "${SKIP_CALLGRIND:-}" ]; then
  if ! command -v valgrind >/dev/null; then
    echo "run.sh: valgrind not found, no instruction counts" >&2
  else
    echo "== callgrind: one pipeline on $(basename "$SMALL")"
    bytes=$(stat -c %s "$SMALL")
    rm -f "$RESULTS/callgrind.txt"
    for what in module floor; do
      out=$RESULTS/callgrind.$what.out
      valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
        "$BIN/hl7_bench" --input "$SMALL" --once "$what" >"$RESULTS/callgrind.$what.log" 2>&1
      ir=$(awk '/^summary:/ {print $2}' "$out")
      awk -v ir="$ir" -v bytes="$bytes" -v what="$what" \
        'BEGIN { printf "%-6s %12d instructions for %d input bytes = %.2f per byte\n", what, ir, bytes, ir / bytes }' \
        | tee -a "$RESULTS/callgrind.txt"
      # Whole listings first, then the top lines: head on a pipe would stop
      # callgrind_annotate with SIGPIPE.
      callgrind_annotate "$out" >"$RESULTS/callgrind.$what.annotate.txt" 2>/dev/null
      callgrind_annotate --inclusive=yes "$out" >"$RESULTS/callgrind.$what.inclusive.txt" 2>/dev/null
      sed -n '/file:function/,$p' "$RESULTS/callgrind.$what.annotate.txt" | sed -n 1,24p \
        >"$RESULTS/callgrind.$what.top.txt"
    done
    echo "-- module, top functions (self):"
    cat "$RESULTS/callgrind.module.top.txt"
  fi
fi

if [ -z "${SKIP_DUMP:-}" ]; then
  echo "== hl7dump beside the module (bench/dump_bench.py)"
  python3 "$ROOT/bench/dump_bench.py" --bin "$BIN" --size-mb "${DUMP_SIZE_MB:-100}" \
    --work "$CORPUS/dump" | tee "$RESULTS/dump.txt"
fi

echo "== results in $RESULTS"
