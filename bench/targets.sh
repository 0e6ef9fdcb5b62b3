#!/usr/bin/env bash
# Speed of the module's vector scans on other targets, against their portable
# path, with hl7_bench on one generated document: ratios within one run.
#
#   bench/targets.sh m32      the 64-bit module, then 32-bit x86 (-m32)
#                             without SSE2 and with SSE2 (the build's baseline)
#   bench/targets.sh arm64    ARM64 under qemu-aarch64: the 8-byte portable
#                             scan against the NEON scan
#
# Each variant is a Release build of the module and hl7_bench (cmake, the
# target's toolchain file, the benchmarks on; Google Benchmark, which has no
# 32-bit or ARM64 build on the build machine, only for hl7_micro_bench, which
# is left out), in build/bench-<target>/<variant>. Every variant runs ROUNDS times, the
# variants taking turns, each run the median of REPS repetitions; the table
# gives each variant's median over the rounds and its ratio to the first.
#
# Environment: SIZE_MB (default 16), REPS (3), ROUNDS (3), SEED (1), JOBS.
# COUNT=1 (emulated targets): count the guest instructions of one pipeline
# over a COUNT_MB (default 1) document instead of timing; a measure that the
# load of the machine does not disturb.
# Emulated timings only compare code on the same emulator: qemu translates
# each vector instruction into host code, which says little of a real CPU.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARGET=${1:-}
SIZE_MB=${SIZE_MB:-16}
REPS=${REPS:-3}
ROUNDS=${ROUNDS:-3}
SEED=${SEED:-1}
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build/bench-$TARGET

# variant NAME TOOLCHAIN FLAGS: one line per variant of the module; the
# -D words among FLAGS that name a HL7READER_ option go to cmake, the rest
# into the compile flags.
VARIANTS=()
case $TARGET in
  m32)
    VARIANTS=("x86-64|-|"
              "portable|$ROOT/cmake/linux-i686.cmake|-mno-sse2 -DHL7READER_X86_SSE2=OFF"
              "sse2|$ROOT/cmake/linux-i686.cmake|")
    RUN=() ;;
  arm64)
    VARIANTS=("portable|$ROOT/cmake/linux-aarch64.cmake|-DHL7READER_PORTABLE_SCAN"
              "neon|$ROOT/cmake/linux-aarch64.cmake|")
    RUN=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
  *) sed -n '2,20p' "$0"; exit 2 ;;
esac
mkdir -p "$BUILD"

echo "== build ($BUILD)"
modules=()
for v in "${VARIANTS[@]}"; do
  IFS='|' read -r name toolchain words <<<"$v"
  args=(-S "$ROOT" -B "$BUILD/$name" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DHL7READER_BUILD_TOOLS=OFF
        -DHL7READER_BUILD_BENCH=ON)
  flags=
  for w in $words; do
    case $w in
      -DHL7READER_X86_*) args+=("$w") ;;
      *) flags+=" $w" ;;
    esac
  done
  [[ $toolchain == - ]] || args+=(--toolchain "$toolchain")
  # The variant's flags come after the toolchain file's (-m32 -msse2) on
  # every compile line.
  args+=("-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG $flags")
  cmake "${args[@]}" >"$BUILD/$name.configure.log"
  cmake --build "$BUILD/$name" -j "$JOBS" --target hl7reader hl7_bench >"$BUILD/$name.build.log"
  modules+=("$name|$BUILD/$name/bin/libhl7reader.so")
done

# Two variants whose modules are the same bytes measure nothing: a flag was
# overridden on the way to the compiler.
for ((i = 0; i < ${#modules[@]}; ++i)); do
  for ((j = i + 1; j < ${#modules[@]}; ++j)); do
    if cmp -s "${modules[i]#*|}" "${modules[j]#*|}"; then
      echo "targets.sh: variants ${modules[i]%%|*} and ${modules[j]%%|*} built the same module" >&2
      exit 1
    fi
  done
done

# median_mbs NAME MODULE: one hl7_bench run (the variant's own), its median
# module MB/s.
median_mbs() {
  local runner=("${RUN[@]}") bench=$BUILD/$1/bin/hl7_bench
  if [[ $1 == x86-64 ]]; then runner=(); fi
  "${runner[@]}" "$bench" --seed "$SEED" --size-mb "$SIZE_MB" --threads 1 --reps "$REPS" --module "$2" |
    awk -F'|' '$2 ~ /^ *1 *$/ {gsub(/ /, "", $3); print $3}'
}

# guest_instructions MODULE: instructions the emulated CPU executes for one
# pipeline over a COUNT_MB document (hl7_bench --once module), counted from
# qemu's log of every translated block (its instructions) and of every block
# it runs (-d in_asm,exec with chaining off). Every count runs the first
# variant's hl7_bench, so the generation of the document and the loading of
# the module are the same for every variant, and the difference between two
# counts is the module's own.
guest_instructions() {
  local fifo=$BUILD/qemu-log.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  awk '/^IN:/ {block = 1; first = ""; n = 0; next}
       block && /^0x[0-9a-f]+:/ {if (first == "") first = substr($1, 1, length($1) - 1); n++; next}
       block && /^$/ {if (first != "") size[first] = n; block = 0; next}
       /^Trace / {pc = $4; sub(/^\[[0-9a-f]+\//, "", pc); sub(/\/.*/, "", pc); sub(/^0+/, "", pc);
                  total += size["0x" pc]}
       END {printf "%.0f\n", total}' "$fifo" &
  "${RUN[@]}" -d in_asm,exec,nochain -D "$fifo" "$BUILD/${modules[0]%%|*}/bin/hl7_bench" --seed "$SEED" --size-mb "$COUNT_MB" \
    --once module --module "$1" >/dev/null
  wait $!
  rm -f "$fifo"
}

if [[ ${COUNT:-0} == 1 && ${#RUN[@]} -gt 0 ]]; then
  COUNT_MB=${COUNT_MB:-1}
  echo "== $TARGET: guest instructions of one pipeline, seed $SEED, $COUNT_MB MiB"
  printf '| variant | guest instructions | ratio to %s |\n|---|---:|---:|\n' "${modules[0]%%|*}"
  first=
  for m in "${modules[@]}"; do
    IFS='|' read -r name path <<<"$m"
    count=$(guest_instructions "$path")
    first=${first:-$count}
    printf '| %s | %s | %.3f |\n' "$name" "$count" "$(awk -v a="$count" -v b="$first" 'BEGIN {print a / b}')"
  done
  exit 0
fi

echo "== $TARGET: seed $SEED, $SIZE_MB MiB, $ROUNDS rounds of $REPS repetitions"
declare -A results
for ((round = 0; round < ROUNDS; ++round)); do
  for m in "${modules[@]}"; do
    IFS='|' read -r name path <<<"$m"
    results[$name]+="$(median_mbs "$name" "$path") "
  done
done
first=
printf '| variant | module MB/s (median of rounds) | rounds | ratio to %s |\n|---|---:|---|---:|\n' "${modules[0]%%|*}"
for m in "${modules[@]}"; do
  name=${m%%|*}
  # shellcheck disable=SC2086 # a list of numbers
  median=$(printf '%s\n' ${results[$name]} | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  first=${first:-$median}
  printf '| %s | %s | %s| %.2f |\n' "$name" "$median" "${results[$name]}" "$(awk -v a="$median" -v b="$first" 'BEGIN {print a / b}')"
done
