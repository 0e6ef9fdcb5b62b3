#!/usr/bin/env bash
# Checks that a built module has the footprint of a C library, so that any
# host can load it:
#   Linux (ELF): the only NEEDED entry is libc.so.6, no symbol version newer
#     than GLIBC_2.17 and none of another library, no TLS segment;
#   Windows (PE): imports from KERNEL32.dll and msvcrt.dll only, none of the
#     thread-control calls, no emulated thread-local storage (__emutls_*
#     symbols) in the symbol table.
# The export list is checked elsewhere (tests/check_exports.cmake,
# tests/hardening/check_dll_exports.cmake).
#
#   scripts/check-footprint.sh MODULE...
#
# Prints what it found for each module and, for a module that fails, exactly
# what is wrong. Exit status: 0 when every module passes, 1 when one fails, 2
# on a usage error. READELF, OBJDUMP and NM name the tools (default: binutils'
# readelf, objdump and nm, which read ELF and PE alike).
set -euo pipefail

READELF=${READELF:-readelf}
OBJDUMP=${OBJDUMP:-objdump}
NM=${NM:-nm}
GLIBC_NEWEST=2.17
THREAD_CONTROL='SuspendThread|ResumeThread|GetThreadContext|SetThreadContext|Wow64SuspendThread|Wow64GetThreadContext|Wow64SetThreadContext|TerminateThread'

if [ $# -eq 0 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,17p' "$0"
  [ $# -eq 0 ] && exit 2 || exit 0
fi

failures=0
problem() { printf '  FAIL: %s\n' "$*"; failures=$((failures + 1)); }

check_elf() {
  local module=$1 needed versions foreign newest too_new tls
  needed=$("$READELF" -dW "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
  needed=${needed% }
  echo "  NEEDED: ${needed:-(none)}"
  [ "$needed" = libc.so.6 ] || problem "NEEDED must be libc.so.6 alone, found: ${needed:-(none)}"

  # objdump -T: the version is the field before the symbol's name, in
  # parentheses when it is not the default one.
  versions=$("$OBJDUMP" -T "$module" | awk '/\*UND\*|\.text|\.data|\.bss/ {
      v = $(NF - 1); gsub(/[()]/, "", v); if (v ~ /_[0-9]/) print v " " $NF }' | sort -u)
  foreign=$(awk '$1 !~ /^GLIBC_[0-9.]+$/ { print $1 }' <<<"$versions" | sort -uV | tr '\n' ' ')
  [ -z "$foreign" ] || problem "symbol versions of other libraries: ${foreign% }"
  newest=$(awk '$1 ~ /^GLIBC_[0-9.]+$/ { sub(/^GLIBC_/, "", $1); print $1 }' <<<"$versions" | sort -uV | tail -n 1)
  echo "  newest GLIBC version: ${newest:-(none)}"
  too_new=$(awk -v limit="$GLIBC_NEWEST" '$1 ~ /^GLIBC_[0-9.]+$/ {
      v = $1; sub(/^GLIBC_/, "", v); n = split(v, a, "."); m = split(limit, b, ".");
      for (i = 1; i <= (n > m ? n : m); i++) { x = a[i] + 0; y = b[i] + 0;
        if (x > y) { print $2 "@" $1; break } if (x < y) break } }' <<<"$versions" | tr '\n' ' ')
  [ -z "$too_new" ] || problem "symbols newer than GLIBC_$GLIBC_NEWEST: ${too_new% }"

  tls=$("$READELF" -lW "$module" | awk '$1 == "TLS"')
  if [ -n "$tls" ]; then
    problem "a TLS segment: $tls"
  else
    echo "  no TLS segment"
  fi
}

check_pe() {
  local module=$1 dump imports bad calls symbols emutls
  dump=$("$OBJDUMP" -p "$module")
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr '\n' ' ')
  imports=${imports% }
  echo "  imports: ${imports:-(none)}"
  bad=$(tr ' ' '\n' <<<"$imports" | grep -viE '^(kernel32|msvcrt)\.dll$' | grep -v '^$' | tr '\n' ' ' || true)
  [ -z "$bad" ] || problem "imports from DLLs other than KERNEL32.dll and msvcrt.dll: ${bad% }"
  # Imported names follow their DLL Name line as "vma hint name" rows.
  calls=$(awk '/DLL Name:/ { dll = $3 } dll && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print dll ":" $3 }' <<<"$dump" |
          grep -E ":($THREAD_CONTROL)\$" | tr '\n' ' ' || true)
  if [ -n "$calls" ]; then
    problem "thread-control imports: ${calls% }"
  else
    echo "  no thread-control imports"
  fi
  symbols=$("$NM" "$module" 2>&1 || true)
  if grep -qiE 'no symbols' <<<"$symbols" || [ -z "$symbols" ]; then
    problem "no symbol table: emulated thread-local storage cannot be ruled out"
    return
  fi
  emutls=$(awk '$NF ~ /^_?_+emutls_/ { print $NF }' <<<"$symbols" | sort -u | tr '\n' ' ')
  if [ -n "$emutls" ]; then
    problem "emulated thread-local storage: ${emutls% }"
  else
    echo "  no __emutls_ symbols"
  fi
}

for module in "$@"; do
  if [ ! -f "$module" ]; then
    echo "footprint: $module: no such file" >&2
    exit 2
  fi
  magic=$(head -c 4 "$module" | od -An -c | tr -d ' ')
  before=$failures
  case $magic in
    177ELF*) echo "footprint of $module (ELF)"; check_elf "$module" ;;
    MZ*)     echo "footprint of $module (PE)"; check_pe "$module" ;;
    *)       echo "footprint: $module is neither an ELF nor a PE file" >&2; exit 2 ;;
  esac
  if [ "$failures" -eq "$before" ]; then echo "  footprint ok"; fi
done
[ "$failures" -eq 0 ]
