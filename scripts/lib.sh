# Shared by the CI scripts (sourced): messages, the build cache, the test
# runner of a cross build and the package list.

say() { printf '\n==== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
warn() { printf 'WARNING: %s\n' "$*" >&2; }
fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }

HL7_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# cache_value BUILD NAME: a variable of the build's CMake cache.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# emulator BUILD: the build's test runner (its preset's
# CMAKE_CROSSCOMPILING_EMULATOR), one word a line, for mapfile.
emulator() { cache_value "$1" CMAKE_CROSSCOMPILING_EMULATOR | tr ';' '\n'; }

# missing PACKAGE...: those of the packages that are not installed.
missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
  done
  echo "${out[@]:-}"
}

# install_packages [GROUP...]: the lines of scripts/packages.list of these
# groups (every line without any), in the list's order, each one apt step
# for what is missing then.
install_packages() {
  local list=$HL7_ROOT/scripts/packages.list group words lines=() all=() line want need opts
  while read -r group words; do
    [[ -z $group || $group == \#* ]] && continue
    if (($# == 0)) || [[ " $* " == *" $group "* ]]; then lines+=("$words"); fi
  done < "$list"
  ((${#lines[@]} > 0)) || fail "no line of $list is in the groups: $*"
  for line in "${lines[@]}"; do
    for want in $line; do [[ $want == -* ]] || all+=("$want"); done
  done
  if [ -z "$(missing "${all[@]}")" ]; then
    echo "packages: all ${#all[@]} are installed"
    return
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${all[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update
  for line in "${lines[@]}"; do
    opts=() want=()
    for need in $line; do
      if [[ $need == -* ]]; then opts+=("$need"); else want+=("$need"); fi
    done
    need=$(missing "${want[@]}")
    [ -z "$need" ] && continue
    # shellcheck disable=SC2086 # package names are words
    apt-get install -y -o DPkg::Lock::Timeout=600 "${opts[@]}" $need
  done
  [ -z "$(missing "${all[@]}")" ] || fail "still missing after the install: $(missing "${all[@]}")"
}
