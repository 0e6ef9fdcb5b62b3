#!/usr/bin/env bash
# Packaging check, run by CI after the preset workflows: it packages the
# trees those workflows built and tested (the package presets sit on the
# test presets' configure presets) and checks the packages.
#
#   scripts/ci-package.sh            the packages of this machine
#   scripts/ci-package.sh --cross    the packages of the other targets
#
# This machine (after cmake --workflow --preset default):
# 1. Checks that a release build without a maintainer stops, then packages
#    build/default as a distributor does, in release mode with a maintainer
#    (cpack --preset pkg), installs it into a temporary prefix and checks
#    the installed tree: the module in lib/<multiarch>, hl7dump, its manual
#    page, each package's copyright file naming that maintainer and its
#    changelog.
# 2. Builds examples/minimal_host.c against the install through find_package
#    (examples/CMakeLists.txt) and pkg-config, and runs it on the sample
#    documents against hand-written expected output.
# 3. Checks the four .debs (libhl7reader, libhl7reader-dev, hl7dump and the
#    Python package python3-hl7reader, Architecture: all): unpacked one by
#    one (dpkg -x), their control fields, that their files are those they
#    list, that each depends on exactly the packages of the libraries its
#    files need (plus libhl7reader of the same version for the development
#    and tools packages; the module package on the C library alone; the
#    Python package on python3 of the version pyproject.toml asks for and
#    hl7dump of the same version); that no file is in two packages and
#    together they hold the files of cmake --install --prefix /usr, at those
#    paths; lintian finds no error; installed together into a throwaway dpkg
#    root, hl7reader-convert --help, python3 -m hl7reader --help and a
#    conversion run from the installed files, outside the source tree, with
#    the installed hl7dump; removed again, they leave nothing behind; their
#    pkg-config file names /usr and prints clean paths. The example host
#    builds against the module and development packages alone; the
#    .tar.gz, moved elsewhere, builds it through pkg-config (its .pc file is
#    relocatable).
#
# --cross (after the m32, arm64, mingw-x64 and mingw-i686 workflows, and
# default for the native hl7dump) checks the i386 and arm64 .debs the same
# way (lintian included; the Python package is made once, with the packages
# of this machine), and the win64 and win32 .zip packages: architecture
# labels, exports, the DLL version resource, and the example host built
# against each package (run under qemu or wine).
#
# Every find_package and pkg-config check looks only where it is pointed:
# no system folder, registry or environment path, so a copy of the project
# installed on the machine neither passes nor fails them.
#
# Environment: CC (default cc), HL7_KEEP_WORK=1 to keep the temporary folder.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$HL7_ROOT
# The presets are read from the source folder.
cd "$root"
cc=${CC:-cc}
cc_path=$(command -v "$cc") || fail "no C compiler $cc"
make=$(command -v make) || fail "make is not installed"
cross=0
for arg in "$@"; do
    case $arg in
        --cross) cross=1 ;;
        -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hl7-package.XXXXXX")
# The Windows hosts run under wine in the prefix of the hardening stages.
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
cleanup() {
    if [[ $cross == 1 ]] && command -v wineserver >/dev/null; then wineserver -k >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
if [[ ${HL7_KEEP_WORK:-0} != 1 ]]; then
    trap cleanup EXIT
else
    echo "work folder: $work"
fi

examples=$root/examples
# Debian's pkgconf-bin has only "pkgconf"; the pkgconf package adds the
# usual pkg-config name. Both read the same files the same way.
pkg_config=$(command -v pkg-config || command -v pkgconf || true)
[[ -n $pkg_config ]] || fail "neither pkg-config nor pkgconf is installed"
printf '' > "$work/empty.hl7"
# Hand-written: an empty document has no chunk and no properties.
cat > "$work/empty.expected" <<'EOF'
empty document
no properties
document charset 7
host blocks in use: 0
EOF

# A maintainer as a distributor sets it for a release build.
maintainer=${HL7READER_MAINTAINER:-CI Packager <ci-packager@example.org>}
export HL7READER_MAINTAINER=$maintainer HL7READER_RELEASE=ON

# The .debs, one per install component, and where each keeps its documents.
# A host needs the module package alone; building a host takes the
# development package too. The Python package (Architecture: all) is made
# by the build for this machine alone: packages holds those of the build
# being checked.
arch_packages=(libhl7reader libhl7reader-dev hl7dump)
python_package=python3-hl7reader
packages=("${arch_packages[@]}" "$python_package")
devdoc=share/doc/libhl7reader-dev
# The oldest Python the package supports, as its pyproject.toml says.
python_minimum=$(sed -n 's/^requires-python *= *">= *\([0-9.]*\)"$/\1/p' "$root/python/pyproject.toml")
[[ -n $python_minimum ]] || fail "python/pyproject.toml has no requires-python = \">=X.Y\" line"

# deb_arch PACKAGE ARCH: the architecture of PACKAGE's .deb in a build for ARCH.
deb_arch() { if [[ $1 == "$python_package" ]]; then echo all; else echo "$2"; fi; }

# package_tree CONFIGURE PACKAGE: the tree of configure preset CONFIGURE,
# configured with the maintainer and brought up to date (its workflow built
# and tested it), packaged by package preset PACKAGE; its packages alone in
# build/CONFIGURE/packages. Sets version.
package_tree() {
    local dir=$root/build/$1 log=$work/$2.log
    rm -rf "${dir:?}/packages"
    { cmake --preset "$1" && cmake --build --preset "$1" && cpack --preset "$2"; } > "$log" 2>&1 \
        || { tail -40 "$log" >&2; fail "packaging build/$1 (cpack --preset $2)"; }
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
    [[ -n $version ]] || fail "no package version in $dir/CPackConfig.cmake"
    ok "cpack --preset $2 packaged build/$1 (maintainer $maintainer, release build)"
}

# run_host_cases HOST [MODULE] [RUNNER...]: runs the example host on every
# sample and compares its output with the expected lines. Without MODULE the
# host uses the module path compiled into it. Windows hosts print CR LF line
# ends, which are stripped.
run_host_cases() {
    local host=$1 module=${2:-} runner=("${@:3}") case input expected out=$work/out.txt
    for case in sample worked_example empty; do
        if [[ $case == empty ]]; then
            input=$work/empty.hl7 expected=$work/empty.expected
        else
            input=$examples/$case.hl7 expected=$examples/$case.expected
        fi
        "${runner[@]}" "$host" "$input" ${module:+"$module"} > "$out" 2> "$work/err.txt" \
            || { cat "$work/err.txt" >&2; fail "$host $case.hl7 exited with an error"; }
        sed -i 's/\r$//' "$out"
        diff -u "$expected" "$out" >&2 || fail "$host: output for $case.hl7 differs from $expected"
    done
    ok "$(basename "$host") ${module:+with $(basename "$module") }matches the expected output of 3 documents"
}

# elf_class FILE: 1 for ELF32, 2 for ELF64.
elf_class() { od -An -tu1 -j4 -N1 "$1" | tr -d ' '; }

# check_tree PREFIX BITS LIBDIR: the files the install promises, and a
# module that exports its entry point only.
check_tree() {
    local prefix=$1 bits=$2 libdir=$3 f package
    for f in "$libdir/libhl7reader.so" include/hl7reader/host_abi.h bin/hl7dump \
             "$libdir/cmake/hl7reader/hl7readerConfig.cmake" "$libdir/cmake/hl7reader/hl7readerConfigVersion.cmake" \
             "$libdir/pkgconfig/hl7reader.pc" "$devdoc/host-integration.md" \
             "$devdoc/examples/minimal_host.c" "$devdoc/examples/CMakeLists.txt"; do
        [[ -f $prefix/$f ]] || fail "missing $f under $prefix"
    done
    # Each package's copyright file and changelog in its own share/doc/<package>/.
    for package in "${packages[@]}"; do
        f=share/doc/$package/copyright
        [[ -f $prefix/$f ]] || fail "missing $f under $prefix"
        grep -qF "Upstream contact: $maintainer" "$prefix/$f" || fail "$f does not name the maintainer $maintainer"
        f=share/doc/$package/changelog.gz
        zcat "$prefix/$f" 2>/dev/null | head -n 1 | grep -q "^hl7reader ($version) " || fail "$f has no entry for $version at the top"
        zcat "$prefix/$f" | grep -qF -- " -- $maintainer  " || fail "$f is not signed by $maintainer"
    done
    [[ $(elf_class "$prefix/bin/hl7dump") == $((bits / 32)) ]] || fail "bin/hl7dump is not a $bits-bit ELF file"
    check_man_page "$prefix"
    [[ $(elf_class "$prefix/$libdir/libhl7reader.so") == $((bits / 32)) ]] || fail "libhl7reader.so is not a $bits-bit ELF file"
    local exports
    exports=$(nm -D --defined-only "$prefix/$libdir/libhl7reader.so" | awk '{print $3}' | sort -u | tr '\n' ' ')
    [[ $exports == "hl7GetReaderInterface " ]] || fail "libhl7reader.so exports: $exports"
    ok "installed tree under $(basename "$prefix") is complete ($libdir/libhl7reader.so, copyright, changelog); the module exports hl7GetReaderInterface only"
}

# check_man_page PREFIX: hl7dump(1) is installed gzipped, has its title line
# and reads as a manual page with the sections of docs/hl7dump.md.
check_man_page() {
    local page=$1/share/man/man1/hl7dump.1.gz section
    [[ -f $page ]] || fail "missing share/man/man1/hl7dump.1.gz (is go-md2man installed?)"
    gzip -t "$page" || fail "hl7dump.1.gz is not gzip data"
    zcat "$page" | grep -q '^\.TH HL7DUMP 1 ' || fail "hl7dump.1.gz has no .TH HL7DUMP 1 title line"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
        zcat "$page" | grep -qE "^\.SH \"?$section\"?\$" || fail "hl7dump.1.gz has no $section section"
    done
    if command -v man > /dev/null; then
        MANWIDTH=80 man -l "$page" 2> "$work/man.err" | grep -q '^NAME' || { cat "$work/man.err" >&2; fail "man -l does not render hl7dump.1.gz"; }
        [[ ! -s $work/man.err ]] || { cat "$work/man.err" >&2; fail "man -l warns about hl7dump.1.gz"; }
    fi
    ok "share/man/man1/hl7dump.1.gz: a manual page with NAME, SYNOPSIS, DESCRIPTION, OPTIONS and EXIT STATUS"
}

# file_list DIR: every file and link below DIR, relative, sorted.
file_list() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

# same_files A B WHAT: the two trees hold the same files.
same_files() {
    diff -u <(file_list "$1") <(file_list "$2") >&2 || fail "$3 does not hold the files that cmake --install writes"
    ok "$3 holds the same $(file_list "$1" | wc -l) files as the install"
}

# configure_example PREFIX OUT [CFLAGS [CMAKE-ARGS...]]: configures the
# installed example against the package in PREFIX, with nothing but PREFIX
# to search: not the system prefixes (/usr, /usr/local, the install
# prefix), not those of PATH or of the environment's CMAKE_PREFIX_PATH and
# <Package>_ROOT, not the package registries. With PATH's folders left out
# of every search, the compiler and make are named by their full paths.
configure_example() {
    env -u CMAKE_PREFIX_PATH -u hl7reader_ROOT -u HL7READER_ROOT \
        cmake -S "$1/$devdoc/examples" -B "$2" -DCMAKE_PREFIX_PATH="$1" -G "Unix Makefiles" \
          -DCMAKE_MAKE_PROGRAM="$make" -DCMAKE_C_COMPILER="$cc_path" \
          -DCMAKE_C_FLAGS="${3:-}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
          -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF \
          -DCMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_ROOT_PATH=OFF \
          -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "${@:4}" > "$work/cmake.log" 2>&1
}

# build_with_cmake PREFIX OUT [CFLAGS]: configures the installed example
# against the package in PREFIX, builds it and runs it.
build_with_cmake() {
    local prefix=$1 out=$2 found
    configure_example "$prefix" "$out" "${3:-}" \
        || { cat "$work/cmake.log" >&2; fail "find_package(hl7reader) against $prefix"; }
    found=$(cache_value "$out" hl7reader_DIR)
    [[ $(realpath "$found") == "$(realpath "$prefix")"/* ]] || fail "find_package found $found, not the package in $prefix"
    cmake --build "$out" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building the example with CMake"; }
    ok "find_package(hl7reader) found $(realpath --relative-to="$prefix" "$found") and built minimal_host"
    run_host_cases "$out/minimal_host"
}

# pc PCDIR ARGS...: pkg-config reading hl7reader.pc from PCDIR alone (its
# search path and its default path both PCDIR, no sysroot).
pc() {
    local dir=$1
    shift
    env -u PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH="$dir" PKG_CONFIG_LIBDIR="$dir" "$pkg_config" "$@" hl7reader
}

# check_pc PCDIR PREFIX: the .pc file names PREFIX, and pkg-config prints
# paths without a detour (no "..") and the module where it lies below PREFIX.
check_pc() {
    local dir=$1 prefix=$2 cflags module
    [[ $(pc "$dir" --variable=prefix) == "$prefix" ]] || fail "$dir/hl7reader.pc: prefix is $(pc "$dir" --variable=prefix), not $prefix"
    cflags=$(pc "$dir" --cflags)
    [[ $cflags != *..* ]] || fail "$dir/hl7reader.pc: pkg-config --cflags prints a detour: $cflags"
    module=$(pc "$dir" --variable=module)
    [[ $module == "$prefix"/lib/*/libhl7reader.so && $module != *..* ]] || fail "$dir/hl7reader.pc: module=$module"
    ok "hl7reader.pc names $prefix: --cflags \"$cflags\", module=$module"
}

# build_with_pkgconfig PREFIX OUT [CC-FLAGS...]: compiles the example from the
# flags of the .pc file in PREFIX, with the module path it names, and runs it.
build_with_pkgconfig() {
    local prefix=$1 out=$2 pcdir module cflags libs
    shift 2
    pcdir=$(dirname "$(find "$prefix" -path '*/pkgconfig/hl7reader.pc' | head -1)")
    module=$(pc "$pcdir" --variable=module) || fail "pkg-config finds no hl7reader in $prefix"
    cflags=$(pc "$pcdir" --cflags)
    libs=$(pc "$pcdir" --libs)
    [[ -f $module && $(realpath "$module") == "$(realpath "$prefix")"/* ]] || fail "pkg-config module=$module is not a file in $prefix"
    # shellcheck disable=SC2086 # flags are words
    "$cc" "$@" -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags -DHL7READER_MODULE="\"$module\"" \
        "$examples/minimal_host.c" -o "$out" $libs || fail "compiling the example with pkg-config flags"
    ok "pkg-config built minimal_host ($cflags $libs)"
    run_host_cases "$out"
    run_host_cases "$out" "$module"
}

# le16 N: a 16-bit number as two little-endian bytes, the way od prints them.
le16() { printf '%02x %02x' $(($1 & 255)) $(($1 >> 8)); }

# The Debian package of each shared library that the packaged files may
# need, by soname, written down here (not asked of dpkg-shlibdeps, which
# computes the packages' Depends).
declare -A soname_package=(
    [libc.so.6]=libc6 [libm.so.6]=libc6 [libdl.so.2]=libc6 [libpthread.so.0]=libc6
    [ld-linux-x86-64.so.2]=libc6 [ld-linux.so.2]=libc6 [ld-linux-aarch64.so.1]=libc6 [ld64.so.1]=libc6
    [libgcc_s.so.1]=libgcc-s1 [libstdc++.so.6]=libstdc++6 [libz.so.1]=zlib1g
)

# check_depends DEB PACKAGE ROOT: apart from the module package of the same
# version (which the development and tools packages ask for, and the module
# package does not), the packages in Depends are exactly those of the
# libraries that the ELF files of the unpacked package ROOT need, each with
# a version bound. The module package needs the C library alone.
check_depends() {
    local deb=$1 package=$2 root=$3 file soname needed=() want="" got depends module_dep
    while IFS= read -r file; do
        [[ $(od -An -c -N4 "$file" | tr -d ' ') == 177ELF ]] || continue
        while read -r soname; do
            [[ -n ${soname_package[$soname]:-} ]] || fail "$file needs $soname, which the table in $0 does not know"
            needed+=("${soname_package[$soname]}")
        done < <(objdump -p "$file" | awk '$1 == "NEEDED" {print $2}')
    done < <(find "$root" -type f)
    ((${#needed[@]} == 0)) || want=$(printf '%s\n' "${needed[@]}" | LC_ALL=C sort -u | tr '\n' ' ')
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; /^$/d')
    if [[ $package == "$python_package" ]]; then
        # Pure Python: no ELF file; python3 from pyproject.toml's
        # requires-python, the hl7dump it runs, and Dask recommended.
        [[ -z $want ]] || fail "$(basename "$deb"): holds ELF files that need $want"
        want="hl7dump (= $version)
python3 (>= $python_minimum)"
        [[ $(LC_ALL=C sort <<< "$depends") == "$want" ]] \
            || fail "$(basename "$deb"): Depends is \"$(dpkg-deb -f "$deb" Depends)\", not $(tr '\n' ',' <<< "$want")"
        [[ $(dpkg-deb -f "$deb" Recommends) == "python3-distributed, python3-pandas" ]] \
            || fail "$(basename "$deb"): Recommends is \"$(dpkg-deb -f "$deb" Recommends)\", not Dask (python3-distributed, python3-pandas)"
        ok "$(basename "$deb"): Depends $(dpkg-deb -f "$deb" Depends); Recommends $(dpkg-deb -f "$deb" Recommends)"
        return
    fi
    module_dep=$(sed -n '/^libhl7reader /p' <<< "$depends")
    if [[ $package == libhl7reader ]]; then
        [[ $want == "libc6 " ]] || fail "$(basename "$deb"): the module needs $want, not the C library alone"
        [[ -z $module_dep ]] || fail "$(basename "$deb"): the module package depends on itself"
    else
        [[ $module_dep == "libhl7reader (= $version)" ]] \
            || fail "$(basename "$deb"): Depends has \"$module_dep\", not libhl7reader (= $version)"
    fi
    depends=$(sed '/^libhl7reader /d' <<< "$depends")
    got=$(sed 's/ .*//; /^$/d' <<< "$depends" | LC_ALL=C sort -u | tr '\n' ' ')
    [[ $got == "$want" ]] || fail "$(basename "$deb"): Depends names $got; its files need $want"
    grep -v '(>= ' <<< "$depends" | grep -q . && fail "$(basename "$deb"): a dependency without a version: $(dpkg-deb -f "$deb" Depends)"
    ok "$(basename "$deb"): Depends ${module_dep:+$module_dep + }${want:-nothing else }(the packages of exactly the libraries its files need): $(dpkg-deb -f "$deb" Depends)"
}

# check_deb DEB PACKAGE ARCH ROOT: control fields, dpkg -x into ROOT, files
# where the package lists them.
check_deb() {
    local deb=$1 package=$2 arch=$3 debroot=$4 field want
    [[ -f $deb ]] || fail "no $(basename "$deb") was built"
    for field in Package:$package Version:$version Architecture:$arch "Maintainer:$maintainer"; do
        want=${field#*:}
        [[ $(dpkg-deb -f "$deb" "${field%%:*}") == "$want" ]] || fail "$deb: ${field%%:*} is $(dpkg-deb -f "$deb" "${field%%:*}"), not $want"
    done
    ok "$(basename "$deb"): Package $package, Version $version, Architecture $arch, Maintainer $maintainer"
    rm -rf "${debroot:?}"
    dpkg -x "$deb" "$debroot"
    check_depends "$deb" "$package" "$debroot"
    # Every file the package lists is where it says, and nothing else is.
    diff -u <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort) \
            <(file_list "$debroot") >&2 || fail "$deb: unpacked files differ from its listing"
    ok "dpkg -x put every listed file in place under /usr"
}

# check_lintian DEB...: lintian reports no error (warnings and notes are
# shown).
check_lintian() {
    local out=$work/lintian.txt rc=0
    lintian --fail-on error --tag-display-limit 0 "$@" > "$out" 2>&1 || rc=$?
    grep -E '^[EW]: ' "$out" || true
    if ((rc != 0)) || grep -q '^E: ' "$out"; then
        cat "$out" >&2
        fail "lintian (exit status $rc) on $(basename -a "$@" | tr '\n' ' ')"
    fi
    ok "lintian: no error on $(basename -a "$@" | tr '\n' ' ')"
}

# check_debs PRESET ARCH DIR: the .debs of build/PRESET/packages are the
# component packages and no others; each is checked by itself (unpacked
# into DIR/<package>), then by lintian. No file is in two of them (dpkg
# would refuse to install the second). All of them unpacked together give
# DIR/all; the module and development packages alone, what a host project
# builds against, give DIR/host. cmake --install --prefix /usr of the build
# writes exactly the paths of DIR/all. The .pc file names /usr. Sets libdir
# to the build's library folder.
check_debs() {
    local build_dir=$root/build/$1 arch=$2 dir=$3 package deb debs=() shared destdir
    diff -u <(for package in "${packages[@]}"; do echo "${package}_${version}_$(deb_arch "$package" "$arch").deb"; done | LC_ALL=C sort) \
            <(find "$build_dir/packages" -maxdepth 1 -name '*.deb' -printf '%f\n' | LC_ALL=C sort) >&2 \
        || fail "cpack did not write exactly the packages ${packages[*]}"
    rm -rf "${dir:?}"
    mkdir -p "$dir/all" "$dir/host"
    for package in "${packages[@]}"; do
        deb=$build_dir/packages/${package}_${version}_$(deb_arch "$package" "$arch").deb
        debs+=("$deb")
        check_deb "$deb" "$package" "$(deb_arch "$package" "$arch")" "$dir/$package"
        dpkg -x "$deb" "$dir/all"
        [[ $package != libhl7reader && $package != libhl7reader-dev ]] || dpkg -x "$deb" "$dir/host"
    done
    shared=$(for package in "${packages[@]}"; do file_list "$dir/$package"; done | LC_ALL=C sort | uniq -d)
    [[ -z $shared ]] || fail "files in more than one package: $shared"
    ok "${#packages[@]} $arch packages, no file in two of them"
    check_lintian "${debs[@]}"
    destdir=$work/destdir-$1
    DESTDIR=$destdir cmake --install "$build_dir" --prefix /usr > "$work/install-usr.log" 2>&1 \
        || { cat "$work/install-usr.log" >&2; fail "cmake --install --prefix /usr of build/$1"; }
    diff -u <(file_list "$destdir") <(file_list "$dir/all") >&2 \
        || fail "cmake --install --prefix /usr of build/$1 and its .debs put the files in different places"
    ok "cmake --install --prefix /usr of build/$1 writes the $(file_list "$dir/all" | wc -l) files of its .debs, at their paths"
    libdir=$(cache_value "$build_dir" CMAKE_INSTALL_LIBDIR)
    check_pc "$dir/all/usr/$libdir/pkgconfig" /usr
}

# check_installed_python ROOT: the Python package as dpkg installed it under
# ROOT, run from there and from a folder outside the source tree with ROOT's
# folders alone on the paths, with Debian's /usr/bin/python3 (the launcher's
# interpreter, whatever python3 comes first on PATH): hl7reader-convert
# --help and python3 -m hl7reader --help print the same help; hl7reader imports from
# ROOT and finds ROOT's hl7dump on PATH, as it finds /usr/bin/hl7dump once
# installed; hl7reader-convert converts a sample on a local Dask cluster (when
# Dask is importable) into what that hl7dump prints for it. Python writes its
# byte code beside the installed modules, which the package's prerm removes
# (checked by check_dpkg_remove).
check_installed_python() {
    local droot=$1 site=$1/usr/lib/python3/dist-packages out=$work/python-run probe here=$PWD
    local run=(env -u HL7DUMP -u PYTHONDONTWRITEBYTECODE PATH="$droot/usr/bin:$PATH" PYTHONPATH="$site")
    rm -rf "${out:?}"
    mkdir -p "$out"
    cd "$out"
    "${run[@]}" "$droot/usr/bin/hl7reader-convert" --help > help-script.txt 2> err.txt \
        || { cat err.txt >&2; fail "the installed hl7reader-convert --help"; }
    grep -q '^usage: hl7reader-convert ' help-script.txt || fail "hl7reader-convert --help prints no usage line"
    "${run[@]}" /usr/bin/python3 -m hl7reader --help > help-module.txt 2> err.txt \
        || { cat err.txt >&2; fail "python3 -m hl7reader --help with the installed package"; }
    cmp -s help-script.txt help-module.txt || fail "hl7reader-convert --help and python3 -m hl7reader --help differ"
    ok "installed hl7reader-convert --help and python3 -m hl7reader --help: the same $(wc -l < help-script.txt) lines"
    # Its manual page, made from the same parser: every option of --help.
    local page=$droot/usr/share/man/man1/hl7reader-convert.1.gz option
    [[ -f $page ]] || fail "python3-hl7reader has no share/man/man1/hl7reader-convert.1.gz"
    if command -v man > /dev/null; then
        MANWIDTH=200 man -l "$page" > man.txt 2> man.err || { cat man.err >&2; fail "man -l does not render hl7reader-convert.1.gz"; }
        [[ ! -s man.err ]] || { cat man.err >&2; fail "man -l warns about hl7reader-convert.1.gz"; }
        for option in NAME SYNOPSIS OPTIONS "EXIT STATUS" $(grep -o -- '--[a-z][a-z-]*' help-script.txt | sort -u); do
            grep -q -- "$option" man.txt || fail "hl7reader-convert.1.gz does not have $option, which --help has"
        done
        ok "hl7reader-convert.1.gz renders, with every option --help lists"
    fi
    probe=$("${run[@]}" /usr/bin/python3 -c 'import hl7reader; print(hl7reader.__file__); print(hl7reader.find_hl7dump())' 2> err.txt) \
        || { cat err.txt >&2; fail "import hl7reader from the installed package"; }
    [[ $probe == "$site/hl7reader/__init__.py"$'\n'"$droot/usr/bin/hl7dump" ]] \
        || fail "hl7reader imported from, and found hl7dump at: $probe; not the installed $site/hl7reader and $droot/usr/bin/hl7dump"
    ok "import hl7reader from $(pwd): the installed copy (${site#"$droot"}/hl7reader), which finds the installed hl7dump (/usr/bin/hl7dump)"
    [[ -d $site/hl7reader/__pycache__ ]] || fail "python3 wrote no byte code beside the installed modules (for the prerm check)"
    if ! "${run[@]}" /usr/bin/python3 -c 'import distributed, pandas' 2> /dev/null; then
        warn "Dask is not importable by /usr/bin/python3 (python3-distributed, python3-pandas): no conversion with the installed package"
        cd "$here"
        return
    fi
    "${run[@]}" "$droot/usr/bin/hl7reader-convert" --scheduler local:1 --no-progress "$examples/sample.hl7" converted \
        > convert.txt 2>&1 || { cat convert.txt >&2; fail "the installed hl7reader-convert on $examples/sample.hl7"; }
    "$droot/usr/bin/hl7dump" --format json "$examples/sample.hl7" > sample.jsonl
    cat converted/part-*.jsonl | cmp -s sample.jsonl - || fail "the installed hl7reader-convert wrote other lines than hl7dump --format json"
    ok "the installed hl7reader-convert converted sample.hl7 on a local Dask cluster with the installed hl7dump, as hl7dump --format json prints it"
    cd "$here"
}

# check_dpkg_remove DEB...: installed into a throwaway dpkg root (their
# maintainer scripts run without a chroot, with DPKG_ROOT naming it), the
# Python package runs from there (check_installed_python); removed with
# dpkg -r, the packages leave no state behind (a package with a postrm
# stays "rc", config-files, until it is purged) and no file.
check_dpkg_remove() {
    local droot=$work/dpkg-root package state
    rm -rf "${droot:?}"
    mkdir -p "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/info"
    : > "$droot/var/lib/dpkg/status"
    dpkg --root="$droot" --force-depends --force-script-chrootless -i "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i into $droot"; }
    if [[ " ${packages[*]} " == *" $python_package "* ]]; then
        check_installed_python "$droot"
    fi
    dpkg --root="$droot" --force-depends --force-script-chrootless -r "${packages[@]}" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
    for package in "${packages[@]}"; do
        state=$(dpkg-query --root="$droot" -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
        [[ -z $state || $state == "un "* ]] || fail "after dpkg -r, $package is in state \"$state\", not gone"
    done
    [[ -z $(find "$droot" -path "$droot/var" -prune -o \( -type f -print \)) ]] || fail "dpkg -r left files: $(find "$droot" -path "$droot/var" -prune -o -type f -print)"
    ok "dpkg -i then dpkg -r of ${packages[*]}: no state left to purge, no file left"
}

# The packages of this machine.
native() {
    say "a release build names its maintainer"
    if HL7READER_MAINTAINER= cmake --preset default -B "$work/no-maintainer" > "$work/no-maintainer.log" 2>&1; then
        fail "a release build without a maintainer was configured"
    fi
    grep -q "A release build names its maintainer" "$work/no-maintainer.log" || { cat "$work/no-maintainer.log" >&2; fail "a release build without a maintainer failed for another reason"; }
    ok "configure stops: $(grep -m1 -A1 'A release build' "$work/no-maintainer.log" | tr -s ' \n' ' ')"

    say "packages of this machine (build/default, cpack --preset pkg)"
    package_tree default pkg
    build=$root/build/default

    say "cmake --install into a temporary prefix"
    install=$work/install
    cmake --install "$build" --prefix "$install" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
    libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
    [[ $libdir == "lib/$multiarch" ]] || fail "the library folder is $libdir, not the Debian multiarch folder lib/$multiarch"
    check_tree "$install" 64 "$libdir"
    [[ -z $(find "$install" -name '*.a' -o -name '*.so.*') ]] || fail "the install holds libraries a host does not load"
    check_pc "$install/$libdir/pkgconfig" "$install"
    build_with_cmake "$install" "$work/example-cmake"
    build_with_pkgconfig "$install" "$work/example-pc"
    "$install/bin/hl7dump" --module "$install/$libdir/libhl7reader.so" --properties "$examples/sample.hl7" \
        > "$work/hl7dump.txt" 2>&1 || { cat "$work/hl7dump.txt" >&2; fail "installed hl7dump"; }
    grep -q 'ORU R01' "$work/hl7dump.txt" || fail "installed hl7dump shows no MSH--Message Type"
    # The installed hl7dump lives in bin/, the module in lib/<multiarch>/.
    "$install/bin/hl7dump" --properties "$examples/sample.hl7" > /dev/null 2>&1 \
        || fail "the installed hl7dump does not find $libdir/libhl7reader.so without --module"
    ok "installed hl7dump reads the sample, with --module and finding the module by itself"

    say ".debs and .tar.gz"
    arch=$(dpkg --print-architecture)
    check_debs default "$arch" "$work/debs"
    same_files "$install" "$work/debs/all/usr" "the .debs together"
    check_tree "$work/debs/all/usr" 64 "$libdir"
    check_dpkg_remove "$build"/packages/*.deb
    # A host project builds with the module and development packages alone.
    build_with_cmake "$work/debs/host/usr" "$work/example-deb-cmake"

    tgz=$build/packages/hl7reader-$version-Linux.tar.gz
    [[ -f $tgz ]] || fail "no $(basename "$tgz") was built"
    mkdir -p "$work/tgz"
    tar -xzf "$tgz" -C "$work/tgz"
    [[ -d $work/tgz/hl7reader-$version-Linux ]] || fail "$(basename "$tgz") has no hl7reader-$version-Linux/ folder"
    same_files "$install" "$work/tgz/hl7reader-$version-Linux" "the .tar.gz"
    # shellcheck disable=SC2016 # the literal pkg-config variable
    grep -qxF 'prefix=${pcfiledir}/../../..' "$work/tgz/hl7reader-$version-Linux/$libdir/pkgconfig/hl7reader.pc" \
        || fail "the .tar.gz's hl7reader.pc is not relocatable"
    moved=$work/moved/elsewhere
    mkdir -p "$(dirname "$moved")"
    mv "$work/tgz/hl7reader-$version-Linux" "$moved"
    build_with_pkgconfig "$moved" "$work/example-tgz"
}

# The packages of the other targets.
cross() {
    # The Python package, Architecture: all, comes with the packages of this
    # machine; the builds for other targets make the others alone.
    packages=("${arch_packages[@]}")
    build=$root/build/default
    [[ -x $build/bin/hl7dump ]] || fail "$build/bin/hl7dump is missing: run cmake --workflow --preset default first"
    say "i386 .debs (build/m32, cpack --preset pkg-i386)"
    package_tree m32 pkg-i386
    check_debs m32 i386 "$work/debs32"
    [[ $libdir == lib/i386-linux-gnu ]] || fail "the i386 library folder is $libdir, not lib/i386-linux-gnu"
    check_tree "$work/debs32/all/usr" 32 "$libdir"
    build_with_cmake "$work/debs32/host/usr" "$work/example-i386-cmake" -m32
    # A 64-bit host project does not take the 32-bit package: searching the
    # prefix it finds none (the package lies in lib/i386-linux-gnu), and
    # pointed straight at it the version file refuses it.
    if configure_example "$work/debs32/host/usr" "$work/example-i386-as-64"; then
        fail "find_package accepted the 32-bit package for a 64-bit build"
    fi
    grep -q "Could not find a package configuration file" "$work/cmake.log" \
        || { cat "$work/cmake.log" >&2; fail "find_package failed to take the 32-bit package for another reason"; }
    if configure_example "$work/debs32/host/usr" "$work/example-i386-as-64-dir" \
        "" -Dhl7reader_DIR="$work/debs32/host/usr/lib/i386-linux-gnu/cmake/hl7reader"; then
        fail "find_package accepted the 32-bit package for a 64-bit build"
    fi
    grep -q "32bit" "$work/cmake.log" || { cat "$work/cmake.log" >&2; fail "find_package refused the 32-bit package for another reason"; }
    ok "find_package neither finds nor accepts the 32-bit package in a 64-bit build"

    say "arm64 .debs (build/arm64, cpack --preset pkg-arm64)"
    package_tree arm64 pkg-arm64
    check_debs arm64 arm64 "$work/debs-arm64"
    arm=$work/debs-arm64/all/usr
    [[ $libdir == lib/aarch64-linux-gnu ]] || fail "the arm64 library folder is $libdir, not lib/aarch64-linux-gnu"
    check_tree "$arm" 64 "$libdir"
    readelf -h "$arm/$libdir/libhl7reader.so" | grep -q 'Machine: *AArch64' || fail "the arm64 .deb holds no AArch64 module"
    mapfile -t qemu < <(emulator "$root/build/arm64")
    # The packaged hl7dump, run under qemu, finds the module beside it and
    # says what the x86-64 one says.
    "${qemu[@]}" "$arm/bin/hl7dump" --properties --charset "$examples/sample.hl7" > "$work/hl7dump-arm64.txt" 2>&1 \
        || { cat "$work/hl7dump-arm64.txt" >&2; fail "the arm64 hl7dump under ${qemu[*]}"; }
    "$build/bin/hl7dump" --properties --charset "$examples/sample.hl7" > "$work/hl7dump-amd64.txt"
    diff -u "$work/hl7dump-amd64.txt" "$work/hl7dump-arm64.txt" >&2 || fail "the arm64 hl7dump differs from the x86-64 one"
    # The example host, cross-built against the package, under qemu.
    aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$arm/include" \
        "$examples/minimal_host.c" -o "$work/minimal_host-arm64" -ldl || fail "compiling the example for arm64"
    run_host_cases "$work/minimal_host-arm64" "$arm/$libdir/libhl7reader.so" "${qemu[@]}"
    ok "AArch64 module; hl7dump and minimal_host from the package agree with x86-64 under ${qemu[*]}"

    for sys in win64 win32; do
        if [[ $sys == win64 ]]; then target=x86_64 pe=pei-x86-64 conf=mingw-x64; else target=i686 pe=pei-i386 conf=mingw-i686; fi
        say "Windows $sys .zip (build/$conf, cpack --preset pkg-$sys)"
        package_tree "$conf" "pkg-$sys"
        bw=$root/build/$conf
        zip=$bw/packages/hl7reader-$version-$sys.zip
        [[ -f $zip ]] || fail "no $(basename "$zip") was built"
        mkdir -p "$work/zip-$sys"
        (cd "$work/zip-$sys" && cmake -E tar xf "$zip")
        tree=$work/zip-$sys/hl7reader-$version-$sys
        dll=$tree/bin/hl7reader.dll
        for f in bin/hl7reader.dll bin/hl7dump.exe include/hl7reader/host_abi.h lib/cmake/hl7reader/hl7readerConfig.cmake \
                 lib/pkgconfig/hl7reader.pc share/doc/hl7reader/host-integration.md share/doc/hl7reader/copyright; do
            [[ -f $tree/$f ]] || fail "$(basename "$zip") has no $f"
        done
        [[ -z $(find "$tree" -name '*.a') ]] || fail "$(basename "$zip") holds an import library"
        "$target-w64-mingw32-objdump" -f "$dll" | grep -q "file format $pe" || fail "hl7reader.dll is not $pe"
        exports=$("$target-w64-mingw32-objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF {print $NF}' | tr '\n' ' ')
        [[ $exports == "hl7GetReaderInterface " ]] || fail "hl7reader.dll exports: $exports"
        imports=$("$target-w64-mingw32-objdump" -p "$dll" "$tree/bin/hl7dump.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' ')
        [[ $imports == "KERNEL32.dll msvcrt.dll " ]] || fail "hl7reader.dll and hl7dump.exe import $imports, not KERNEL32.dll and msvcrt.dll alone"
        ok "$(basename "$zip"): $pe DLL exporting hl7GetReaderInterface only, no import library; DLL and hl7dump.exe import $imports"
        # Version resource: the strings Explorer shows, and the binary file
        # version in VS_FIXEDFILEINFO (signature FEEF04BD, then the
        # structure version 1.0, then major.minor and patch.0 as 16-bit words).
        strings -el "$dll" > "$work/dll-strings.txt"
        for s in FileDescription "HL7 v2 reader module for document-filtering hosts" FileVersion \
                 ProductName ProductVersion OriginalFilename hl7reader.dll "$version"; do
            grep -qxF "$s" "$work/dll-strings.txt" || fail "hl7reader.dll version resource lacks \"$s\""
        done
        IFS=. read -r major minor patch <<< "$version"
        fixed="bd 04 ef fe 00 00 01 00 $(le16 "$minor") $(le16 "$major") 00 00 $(le16 "$patch")"
        od -An -tx1 -v "$dll" | tr -s ' \n' ' ' | grep -q "$fixed" || fail "hl7reader.dll has no file version $version in its version resource"
        ok "version resource: file and product version $version, product name, description"
        cflags=$(pc "$tree/lib/pkgconfig" --cflags)
        # shellcheck disable=SC2086
        "$target-w64-mingw32-gcc-posix" -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags \
            "$examples/minimal_host.c" -o "$tree/bin/minimal_host.exe" || fail "compiling the example for $target"
        ok "minimal_host.exe built against $(basename "$zip")"
        [[ $sys == win64 || -x /usr/lib/wine/wine ]] || fail "wine32 is not installed: minimal_host.exe cannot run"
        run_host_cases "$tree/bin/minimal_host.exe" "$(winepath -w "$dll" 2>/dev/null || echo "$dll")" wine
    done
}

if [[ $cross == 1 ]]; then
    cross
    say "packaging checks of the other targets passed"
else
    native
    say "packaging checks of this machine passed"
fi
