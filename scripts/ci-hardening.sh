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
# settings, environment, test runner and every check of its target; this
# script only runs them in order. Logs go to build/hardening-logs/<stage>.log.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$HL7_ROOT"
ROOT=$PWD
LOGS=$ROOT/build/hardening-logs
mkdir -p "$LOGS"
FUZZ_SECONDS=${HL7_FUZZ_SECONDS:-180}
CORPUS_DIR=$(cmake -P "$ROOT/cmake/corpus.cmake")  # the build's rule for HL7_CORPUS_DIR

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
# Runs a preset workflow, logging everything. Each workflow is the whole
# proof for its target: its tests check what they must have said (the
# layout proof, the heap sweep, the footprint), a sanitizer or memcheck
# report in any test's output fails that test, the Windows builds run
# their tests under wine inside ctest, and the cross builds compare their
# records with the build machine's.
workflow() {
  local preset=$1 log=$LOGS/$1.log
  say "workflow $preset (log: ${log#"$ROOT"/})"
  if ! cmake --workflow --preset "$preset" >"$log" 2>&1; then
    tail -n 80 "$log"
    fail "$preset workflow"
  fi
  grep -E '^[0-9]+% tests passed|tests passed, ' "$log" | tail -n 1 || true
}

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
    fuzz) stage_fuzz ;;
    *) workflow "$stage" ;;
  esac
  echo "---- $stage: $((SECONDS - t0)) s"
done
say "hardening stages passed: ${STAGES[*]} in $((SECONDS - START)) s"
