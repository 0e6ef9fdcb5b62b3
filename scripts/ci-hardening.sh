#!/usr/bin/env bash
# Hardening stages of CI: sanitizers, threads, 32-bit, Windows DLLs under wine,
# ARM64 and big-endian s390x under qemu, valgrind and a bounded fuzz run.
# Fails on the first report of any of them.
#
#   scripts/ci-hardening.sh                 every stage
#   scripts/ci-hardening.sh asan fuzz       only these stages
#   scripts/ci-hardening.sh install …       first install the toolchains (as
#                                           root; scripts/packages.list)
#
# Stages: install asan tsan m32 mingw-i686 mingw-x64 arm64 s390x valgrind fuzz
# Environment:
#   HL7_FUZZ_SECONDS   fuzzing time of the fuzz stage (default 180)
#   HL7_CORPUS_DIR     real HL7 files used as fuzz seeds (cmake/corpus.cmake)
# Each stage is one preset workflow (docs/hardening.md), which carries its
# settings, environment and test runner; logs go to
# build/hardening-logs/<stage>.log.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$HL7_ROOT"
ROOT=$PWD
LOGS=$ROOT/build/hardening-logs
mkdir -p "$LOGS"
FUZZ_SECONDS=${HL7_FUZZ_SECONDS:-180}
CORPUS_DIR=$(cmake -P "$ROOT/cmake/corpus.cmake")  # the build's rule for HL7_CORPUS_DIR
export WINEPREFIX=$ROOT/build/wineprefix WINEDEBUG=-all

ALL_STAGES=(asan tsan m32 mingw-i686 mingw-x64 arm64 s390x valgrind fuzz)
STAGES=()
for arg in "$@"; do
  case $arg in
    install) STAGES+=(install) ;;
    asan|tsan|m32|mingw-i686|mingw-x64|arm64|s390x|valgrind|fuzz) STAGES+=("$arg") ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown stage: $arg" >&2; exit 2 ;;
  esac
done
if [ ${#STAGES[@]} -eq 0 ] || [ "${STAGES[*]}" = install ]; then
  STAGES+=("${ALL_STAGES[@]}")
fi

# ---- Helpers -----------------------------------------------------------------
# Runs a preset workflow, logging everything; a sanitizer report anywhere in
# the test logs fails the stage even if some runner swallowed its exit code.
workflow() {
  local preset=$1 log=$LOGS/$1.log
  say "workflow $preset (log: ${log#"$ROOT"/})"
  if ! cmake --workflow --preset "$preset" >"$log" 2>&1; then
    tail -n 80 "$log"
    fail "$preset workflow"
  fi
  local reports
  reports=$(grep -lE 'ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:|ERROR SUMMARY: [1-9]' \
              "$log" "$ROOT/build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true)
  [ -z "$reports" ] || fail "$preset: sanitizer or memcheck report in $reports"
  grep -E '^[0-9]+% tests passed|tests passed, ' "$log" | tail -n 1 || true
}

# Number of end-to-end tests a native build lists (under the same filter),
# to compare with what ran under wine.
native_e2e_count() {
  local dir filter=${1:-*}
  for dir in asan valgrind m32 default; do
    if [ -x "$ROOT/build/$dir/bin/hl7_e2e_tests" ]; then
      "$ROOT/build/$dir/bin/hl7_e2e_tests" --gtest_list_tests "--gtest_filter=$filter" | grep -c '^  '
      return
    fi
  done
  echo 0
}

start_wine() {
  [ -x /usr/lib/wine/wine ] || fail "wine32 is not installed: 32-bit tests would pass without running"
  [ -x /usr/lib/wine/wine64 ] || fail "wine64 is not installed"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the wine prefix ${WINEPREFIX#"$ROOT"/}"
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
  fi
  # A persistent server and its services, started outside ctest: started from
  # inside ctest they would hold its output pipe open and hang it.
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

# ---- Stages --------------------------------------------------------------------
stage_asan() { workflow asan; }
stage_tsan() { workflow tsan; }
stage_m32() {
  workflow m32
  file -L "$ROOT/build/m32/bin/libhl7reader.so" | grep -q 'ELF 32-bit' || fail "m32: the module is not 32-bit"
  grep -q '32-bit layout proven through the module' "$ROOT/build/m32/Testing/Temporary/LastTest.log" ||
    fail "m32: the layout test did not run"
  grep -q '^heap sweep: ' "$ROOT/build/m32/Testing/Temporary/LastTest.log" || fail "m32: the C host's heap sweep did not run"
  grep -q 'footprint ok' "$ROOT/build/m32/Testing/Temporary/LastTest.log" || fail "m32: the footprint check did not run"
}

stage_mingw() {
  local preset=$1 arch=$2 expected ran line filter
  start_wine
  trap stop_wine EXIT
  workflow "$preset"
  objdump_tool=$arch-w64-mingw32-objdump
  $objdump_tool -f "$ROOT/build/$preset/bin/hl7reader.dll" | grep -E 'file format' || true
  line=$(grep -E 'whole-binary run of hl7_e2e_tests: [0-9]+ tests ran' \
          "$ROOT/build/$preset/Testing/Temporary/LastTest.log" | head -n 1)
  ran=$(sed -E 's/.*: ([0-9]+) tests ran.*/\1/' <<<"$line")
  filter=$(sed -nE 's/.* with filter (.*)$/\1/p' <<<"$line")
  expected=$(native_e2e_count "${filter:-*}")
  grep -q 'footprint ok' "$ROOT/build/$preset/Testing/Temporary/LastTest.log" || fail "$preset: the footprint check did not run"
  grep -q 'version resource ok' "$ROOT/build/$preset/Testing/Temporary/LastTest.log" || fail "$preset: the version resource check did not run"
  echo "$preset: end-to-end tests run under wine: ${ran:-0} (native build lists $expected)"
  [ "${ran:-0}" -gt 0 ] || fail "$preset: no end-to-end test ran under wine"
  if [ "$expected" -gt 0 ] && [ "$ran" -ne "$expected" ]; then
    fail "$preset: $ran end-to-end tests ran under wine, the native build has $expected"
  fi
  stop_wine
  trap - EXIT
}

# Folders whose files the cross builds must read exactly as the x86-64 build
# does: the real HL7 corpus (when present), the fixtures, the samples and the
# fuzz regressions (hostile inputs).
stream_folders() {
  local dirs=("$ROOT/tests/fixtures" "$ROOT/samples" "$ROOT/examples" "$ROOT/fuzz/regressions")
  if [ -d "$CORPUS_DIR" ]; then dirs=("$CORPUS_DIR" "${dirs[@]}"); else echo "no corpus at $CORPUS_DIR" >&2; fi
  printf '%s\n' "${dirs[@]}"
}

# The x86-64 record of every folder, from the default build, made once per
# run of this script (the dump and the module are brought up to date first;
# the default build is configured if it does not exist).
REFERENCE_STREAMS=
reference_streams() {
  local out=$LOGS/streams-x86-64.dump
  if [ -z "$REFERENCE_STREAMS" ]; then
    {
      [ -f "$ROOT/build/default/CMakeCache.txt" ] || cmake --preset default
      cmake --build "$ROOT/build/default" -j "$(nproc)" --target hl7_stream_dump
    } >"$LOGS/reference.log" 2>&1 || { tail -n 40 "$LOGS/reference.log" >&2; fail "building the x86-64 dump"; }
    mapfile -t dirs < <(stream_folders)
    "$ROOT/build/default/bin/hl7_stream_dump" "${dirs[@]}" >"$out" 2>"$LOGS/reference.log" ||
      fail "x86-64 dump: $(cat "$LOGS/reference.log")"
    REFERENCE_STREAMS=$out
  fi
}

# stage_cross PRESET MACHINE ORDER: the module and the unit and end-to-end
# suites built for the target and run under qemu (the preset's
# CMAKE_CROSSCOMPILING_EMULATOR), then everything the module hands a host
# for every file at chunk sizes 4096 and 64 (chunk bytes, progress, results,
# properties, character set) compared byte for byte with the x86-64 build.
stage_cross() {
  local preset=$1 machine=$2 order=$3 dir=$ROOT/build/$1 runner qemu
  workflow "$preset"
  mapfile -t runner < <(emulator "$dir")
  qemu=$(basename "${runner[0]:-}")
  [[ $qemu == qemu-* ]] || fail "$preset: the preset names no qemu test runner (CMAKE_CROSSCOMPILING_EMULATOR)"
  local header
  header=$(readelf -h "$dir/bin/libhl7reader.so")
  grep -q "Machine: *$machine" <<<"$header" && grep -q "Data: .*$order endian" <<<"$header" ||
    fail "$preset: the module is not a $machine $order-endian ELF file"
  local emulated
  emulated=$(grep -c "^Command: \"[^\"]*$qemu\"" "$dir/Testing/Temporary/LastTest.log" || true)
  [ "$emulated" -gt 0 ] || fail "$preset: no test ran under $qemu"
  echo "$preset: $emulated tests ran under $qemu; module: $machine, $order endian"

  local ref out=$LOGS/streams-$preset.dump
  reference_streams
  ref=$REFERENCE_STREAMS
  mapfile -t dirs < <(stream_folders)
  "${runner[@]}" "$dir/bin/hl7_stream_dump" "${dirs[@]}" >"$out" 2>"$LOGS/$preset-streams.log" ||
    fail "$preset: the dump failed under $qemu: $(cat "$LOGS/$preset-streams.log")"
  if ! cmp -s "$ref" "$out"; then
    local at
    at=$(cmp "$ref" "$out" | sed -nE 's/.* byte ([0-9]+),.*/\1/p')
    fail "$preset: output differs from the x86-64 build at byte ${at:-?} ($(head -c "${at:-0}" "$ref" | grep -a '^== ' | tail -n 1)); compare ${ref#"$ROOT"/} with ${out#"$ROOT"/}"
  fi
  echo "$preset: $(cat "$LOGS/$preset-streams.log" | sed 's/^hl7_stream_dump: //'), $(wc -c <"$out") bytes, identical to the x86-64 build"
}

stage_valgrind() { workflow valgrind; }

stage_fuzz() {
  workflow fuzz
  local dir=$ROOT/build/fuzz log=$LOGS/fuzz-run.log seeds=()
  mkdir -p "$dir/corpus" "$dir/artifacts"
  seeds=("$ROOT/fuzz/regressions" "$ROOT/tests/fixtures")
  [ -d "$CORPUS_DIR" ] && seeds+=("$CORPUS_DIR") || echo "no corpus at $CORPUS_DIR: fuzzing from the fixtures"
  say "fuzzing for ${FUZZ_SECONDS}s (log: ${log#"$ROOT"/})"
  if ! ASAN_OPTIONS=malloc_context_size=8 "$dir/bin/hl7_fuzz_reader" "$dir/corpus" "${seeds[@]}" \
        -dict="$ROOT/fuzz/hl7.dict" -max_total_time="$FUZZ_SECONDS" -max_len=16384 -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$dir/artifacts/" -print_final_stats=1 >"$log" 2>&1; then
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -n 20
    fail "fuzz: finding, reproducer in build/fuzz/artifacts/"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
}

START=$SECONDS
for stage in "${STAGES[@]}"; do
  t0=$SECONDS
  case $stage in
    install) say "packages"; install_packages m32 cross hardening wine ;;
    asan) stage_asan ;;
    tsan) stage_tsan ;;
    m32) stage_m32 ;;
    mingw-i686) stage_mingw mingw-i686 i686 ;;
    mingw-x64) stage_mingw mingw-x64 x86_64 ;;
    arm64) stage_cross arm64 AArch64 little ;;
    s390x) stage_cross s390x "IBM S/390" big ;;
    valgrind) stage_valgrind ;;
    fuzz) stage_fuzz ;;
  esac
  echo "---- $stage: $((SECONDS - t0)) s"
done
say "hardening stages passed: ${STAGES[*]} in $((SECONDS - START)) s"
