#!/usr/bin/env bash
# Header matrix, run by CI and by ctest.
#
#   scripts/ci-header.sh [--require-all]
#
# Compiles tests/header/abi_host.c, a host's use of
# include/hl7reader/host_abi.h with the C library's allocation functions
# defined as macros, syntax only and warning-free (-Wall -Wextra -Wpedantic
# -Werror):
#   - as C89, C99, C11 and C17 with gcc and clang, 64- and 32-bit;
#   - as C++98, C++11, C++17 and C++20 with g++ and clang++, 64- and 32-bit;
#   - in MSVC mode with clang (i686-pc-windows-msvc, x86_64-pc-windows-msvc,
#     -fms-compatibility) as C89, C11, C++14 and C++17; on i686 also under the
#     default conventions of /Gz, /Gr and /Gv (stdcall, fastcall, vectorcall),
#     where the host's functions declared HL7READER_CALL must still fit the
#     header's function types.
# And it checks that the checks bite: in every language mode a false layout
# assertion stops the compile, and on i686 Windows a host function declared
# without HL7READER_CALL under stdcall or vectorcall does not convert to the
# header's function type.
#
# Without --require-all a compiler that is missing, or -m32 without 32-bit C
# headers (linux-libc-dev:i386), is skipped with a note; with it (CI, after the
# toolchains are installed) that is a failure. Each compile takes a few tens
# of milliseconds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source=$root/tests/header/abi_host.c
require_all=0
for arg in "$@"; do
    case $arg in
        --require-all) require_all=1 ;;
        -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hl7-header.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A false assertion, in the header's own form, after the header.
printf '#include <hl7reader/host_abi.h>\nHL7_STATIC_ASSERT(sizeof(void*) == 3, "a false layout assertion");\n' \
    > "$work/false_assertion.c"

warnings=(-Wall -Wextra -Wpedantic -Werror -Wundef)
passed=0 failed=0 skipped=0

pass() { passed=$((passed + 1)); }
failure() { failed=$((failed + 1)); printf 'FAIL: %s\n' "$*" >&2; }
skip() {
    if [[ $require_all == 1 ]]; then
        failure "$* (required)"
    else
        skipped=$((skipped + 1)); printf 'skipped: %s\n' "$*"
    fi
}

# compiles WHAT COMPILER ARGS...: the compile must succeed without a warning.
compiles() {
    local what=$1
    shift
    if "$@" -fsyntax-only -I"$root/include" "$source" > "$work/log" 2>&1; then
        pass
    else
        failure "$what: $*"
        cat "$work/log" >&2
    fi
}

# refuses WHAT FILE PATTERN COMPILER ARGS...: the compile must fail, with an
# error that matches PATTERN (so a missing header or a bad flag does not count).
refuses() {
    local what=$1 file=$2 pattern=$3
    shift 3
    if "$@" -fsyntax-only -I"$root/include" "$file" > "$work/log" 2>&1; then
        failure "$what compiled: $*"
    elif grep -Eq "$pattern" "$work/log"; then
        pass
    else
        failure "$what failed for another reason: $*"
        cat "$work/log" >&2
    fi
}

# have COMPILER [ARGS...]: the compiler exists and builds a C library include
# with these arguments (for -m32: the 32-bit headers are installed).
have() {
    printf '#include <stdint.h>\n#include <stdlib.h>\n' > "$work/probe.c"
    command -v "$1" > /dev/null && "$@" -fsyntax-only -x c "$work/probe.c" > /dev/null 2>&1
}

negative_size='negative size|size of array .* is negative|static assertion failed|static_assert failed|a false layout assertion'

for cc in gcc clang; do
    for bits in 64 32; do
        if ! have "$cc" -m$bits; then skip "$cc -m$bits"; continue; fi
        for std in c89 c99 c11 c17; do
            compiles "$cc -std=$std -m$bits" "$cc" -x c -std=$std -m$bits "${warnings[@]}" -Wstrict-prototypes
            refuses "a false assertion ($cc -std=$std -m$bits)" "$work/false_assertion.c" "$negative_size" \
                "$cc" -x c -std=$std -m$bits
        done
    done
done

for cxx in g++ clang++; do
    for bits in 64 32; do
        if ! have "$cxx" -m$bits; then skip "$cxx -m$bits"; continue; fi
        for std in c++98 c++11 c++17 c++20; do
            compiles "$cxx -std=$std -m$bits" "$cxx" -x c++ -std=$std -m$bits "${warnings[@]}"
            refuses "a false assertion ($cxx -std=$std -m$bits)" "$work/false_assertion.c" "$negative_size" \
                "$cxx" -x c++ -std=$std -m$bits
        done
    done
done

# MSVC mode: clang's own stddef.h and stdint.h stand in for the SDK's.
if command -v clang > /dev/null; then
    for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
        msvc=(clang "--target=$target" -fms-compatibility -fms-extensions)
        for lang in "c -std=c89" "c -std=c11" "c++ -std=c++14" "c++ -std=c++17"; do
            read -r language std <<< "$lang"
            compiles "$target $std" "${msvc[@]}" -x "$language" "$std" "${warnings[@]}"
            refuses "a false assertion ($target $std)" "$work/false_assertion.c" "$negative_size" \
                "${msvc[@]}" -x "$language" "$std"
        done
    done
    msvc32=(clang --target=i686-pc-windows-msvc -fms-compatibility -fms-extensions)
    for convention in stdcall fastcall vectorcall; do
        for lang in "c -std=c11" "c++ -std=c++17"; do
            read -r language std <<< "$lang"
            compiles "i686 MSVC $std, default $convention" "${msvc32[@]}" -Xclang -fdefault-calling-conv=$convention \
                -x "$language" "$std" "${warnings[@]}"
        done
    done
    # clang 14 does not apply a fastcall default to these functions, so only
    # stdcall (/Gz) and vectorcall (/Gv) can show a convention mismatch.
    for convention in stdcall vectorcall; do
        for lang in "c -std=c11" "c++ -std=c++17"; do
            read -r language std <<< "$lang"
            refuses "a host function without HL7READER_CALL (i686 MSVC $std, default $convention)" "$source" \
                "incompatible" "${msvc32[@]}" -Xclang -fdefault-calling-conv=$convention -x "$language" "$std" \
                -Werror -DHL7_ABI_HOST_DEFAULT_CONVENTION
        done
    done
else
    skip "clang (MSVC mode)"
fi

printf 'header-matrix: %d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
[[ $failed == 0 && $passed -gt 0 ]]
