#!/usr/bin/env bash
# Packaging check, run by CI.
#
#   scripts/ci-package.sh [--cross]
#
# 1. Builds the module and hl7dump (with a maintainer given at configure
#    time), installs them into a temporary prefix and checks the installed
#    tree: the module in lib/<multiarch>, hl7dump, its manual page, the
#    copyright file naming that maintainer.
# 2. Builds examples/minimal_host.c against the installed package twice, once
#    through find_package (examples/CMakeLists.txt) and once through
#    pkg-config from a copy of the prefix moved elsewhere, and runs it on the
#    sample documents against hand-written expected output.
# 3. Builds the three .debs (libhl7reader, libhl7reader-dev, hl7dump) and
#    the .tar.gz. Unpacks each .deb into a throwaway root (dpkg -x) and checks
#    its control fields, that its files are those it lists, and that it
#    depends on exactly the packages of the libraries its files need (plus
#    libhl7reader of the same version for the other two; the module package
#    on the C library alone). Then checks that no file is in two packages,
#    that the three unpacked together hold the files the install writes (at
#    the very paths of cmake --install --prefix /usr), and builds and runs
#    the example host against the module and development packages alone and
#    against the unpacked tarball.
#
# --cross also builds and checks the i386 .debs (g++-multilib; their
# dependencies too), the arm64 .debs
# (g++-aarch64-linux-gnu, run under qemu-user) and the win64 and win32 .zip
# packages (mingw-w64): architecture labels, exports, the DLL version
# resource, and the example host built against each package (run under wine
# when wine is installed).
#
# Environment: HL7_PACKAGE_BUILD_DIR (default build/ci-package), CC (default
# cc), JOBS, HL7_KEEP_WORK=1 to keep the temporary folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HL7_PACKAGE_BUILD_DIR:-$root/build/ci-package}
cc=${CC:-cc}
jobs=${JOBS:-$(nproc)}
cross=0
for arg in "$@"; do
    case $arg in
        --cross) cross=1 ;;
        -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hl7-package.XXXXXX")
cleanup() {
    # A wine server of the throwaway prefix goes before its folder does.
    if [[ -d $work/wineprefix ]] && command -v wineserver >/dev/null; then
        WINEPREFIX=$work/wineprefix wineserver -k >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
if [[ ${HL7_KEEP_WORK:-0} != 1 ]]; then
    trap cleanup EXIT
else
    echo "work folder: $work"
fi

step() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
warn() { printf 'WARNING: %s\n' "$*" >&2; }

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

# run_host_cases HOST [MODULE]: runs the example host on every sample and
# compares its output with the expected lines. Without MODULE the host uses
# the module path compiled into it. Windows hosts run under wine and print
# CR LF line ends, which are stripped.
run_host_cases() {
    local host=$1 module=${2:-} runner=() case input expected out
    [[ $host == *.exe ]] && runner=(wine)
    for case in sample worked_example empty; do
        if [[ $case == empty ]]; then
            input=$work/empty.hl7 expected=$work/empty.expected
        else
            input=$examples/$case.hl7 expected=$examples/$case.expected
        fi
        out=$work/out.txt
        if ! "${runner[@]}" "$host" "$input" ${module:+"$module"} > "$out" 2> "$work/err.txt"; then
            cat "$work/err.txt" >&2
            fail "$host $case.hl7 exited with an error"
        fi
        sed -i 's/\r$//' "$out"
        diff -u "$expected" "$out" >&2 || fail "$host: output for $case.hl7 differs from $expected"
    done
    ok "$(basename "$host") ${module:+with $(basename "$module") }matches the expected output of 3 documents"
}

# The .debs, one per install component, and where each keeps its documents.
# A host needs the module package alone; building a host takes the
# development package too.
packages=(libhl7reader libhl7reader-dev)
devdoc=share/doc/libhl7reader-dev

# elf_class FILE: 1 for ELF32, 2 for ELF64.
elf_class() { od -An -tu1 -j4 -N1 "$1" | tr -d ' '; }

# check_tree PREFIX BITS LIBDIR: the files the install promises, and a
# module that exports its entry point only.
check_tree() {
    local prefix=$1 bits=$2 libdir=$3 f package
    for f in "$libdir/libhl7reader.so" include/hl7reader/host_abi.h \
             "$libdir/cmake/hl7reader/hl7readerConfig.cmake" "$libdir/cmake/hl7reader/hl7readerConfigVersion.cmake" \
             "$libdir/pkgconfig/hl7reader.pc" "$devdoc/host-integration.md" \
             "$devdoc/examples/minimal_host.c" "$devdoc/examples/CMakeLists.txt"; do
        [[ -f $prefix/$f ]] || fail "missing $f under $prefix"
    done
    # Each package's copyright file in its own share/doc/<package>/.
    for package in "${packages[@]}"; do
        f=share/doc/$package/copyright
        [[ -f $prefix/$f ]] || fail "missing $f under $prefix"
        grep -qF "Upstream contact: $maintainer" "$prefix/$f" || fail "$f does not name the maintainer $maintainer"
    done
    if [[ $with_hl7dump == 1 ]]; then
        [[ -x $prefix/bin/hl7dump ]] || fail "missing bin/hl7dump under $prefix"
        [[ $(elf_class "$prefix/bin/hl7dump") == $((bits / 32)) ]] || fail "bin/hl7dump is not a $bits-bit ELF file"
        check_man_page "$prefix"
    fi
    [[ $(elf_class "$prefix/$libdir/libhl7reader.so") == $((bits / 32)) ]] || fail "libhl7reader.so is not a $bits-bit ELF file"
    local exports
    exports=$(nm -D --defined-only "$prefix/$libdir/libhl7reader.so" | awk '{print $3}' | sort -u | tr '\n' ' ')
    [[ $exports == "hl7GetReaderInterface " ]] || fail "libhl7reader.so exports: $exports"
    ok "installed tree under $(basename "$prefix") is complete ($libdir/libhl7reader.so, copyright); the module exports hl7GetReaderInterface only"
}

# check_man_page PREFIX: hl7dump(1) is installed gzipped, has its title line
# and reads as a manual page with the sections of docs/hl7dump.md. Without
# go-md2man at build time (the build skips the page) it is a warning only
# outside CI.
check_man_page() {
    local page=$1/share/man/man1/hl7dump.1.gz section
    if [[ ! -f $page ]]; then
        [[ ${CI:-} == true ]] && fail "missing share/man/man1/hl7dump.1.gz (is go-md2man installed?)"
        warn "no share/man/man1/hl7dump.1.gz: go-md2man was not installed at build time"
        return
    fi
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
# to search.
configure_example() {
    cmake -S "$1/$devdoc/examples" -B "$2" -DCMAKE_PREFIX_PATH="$1" \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${3:-}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
          -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "${@:4}" > "$work/cmake.log" 2>&1
}

# build_with_cmake PREFIX OUT [CFLAGS]: configures the installed example
# against the package in PREFIX, builds it and runs it.
build_with_cmake() {
    local prefix=$1 out=$2
    configure_example "$prefix" "$out" "${3:-}" \
        || { cat "$work/cmake.log" >&2; fail "find_package(hl7reader) against $prefix"; }
    local found
    found=$(sed -n 's/^hl7reader_DIR:PATH=//p' "$out/CMakeCache.txt")
    [[ $(realpath "$found") == "$(realpath "$prefix")"/* ]] || fail "find_package found $found, not the package in $prefix"
    cmake --build "$out" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building the example with CMake"; }
    ok "find_package(hl7reader) found $(realpath --relative-to="$prefix" "$found") and built minimal_host"
    run_host_cases "$out/minimal_host"
}

# build_with_pkgconfig PREFIX OUT [CC-FLAGS...]: compiles the example from the
# flags of the .pc file in PREFIX, with the module path it names, and runs it.
build_with_pkgconfig() {
    local prefix=$1 out=$2
    shift 2
    local pcdir
    pcdir=$(dirname "$(find "$prefix" -path '*/pkgconfig/hl7reader.pc' | head -1)")
    local pc=(env PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" "$pkg_config")
    local module cflags libs
    module=$("${pc[@]}" --variable=module hl7reader) || fail "pkg-config finds no hl7reader in $prefix"
    cflags=$("${pc[@]}" --cflags hl7reader)
    libs=$("${pc[@]}" --libs hl7reader)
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

# package_version BUILD: the version CPack writes into the package names.
package_version() { sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"; }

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
    local deb=$1 package=$2 root=$3 file soname needed=() want got depends
    while IFS= read -r file; do
        [[ $(od -An -c -N4 "$file" | tr -d ' ') == 177ELF ]] || continue
        while read -r soname; do
            [[ -n ${soname_package[$soname]:-} ]] || fail "$file needs $soname, which the table in $0 does not know"
            needed+=("${soname_package[$soname]}")
        done < <(objdump -p "$file" | awk '$1 == "NEEDED" {print $2}')
    done < <(find "$root" -type f)
    want=""
    ((${#needed[@]} == 0)) || want=$(printf '%s\n' "${needed[@]}" | LC_ALL=C sort -u | tr '\n' ' ')
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; /^$/d')
    local module_dep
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
    local deb=$1 package=$2 arch=$3 debroot=$4
    [[ -f $deb ]] || fail "no $(basename "$deb") was built"
    [[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "$deb: Package is $(dpkg-deb -f "$deb" Package), not $package"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb: Version is not $version"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
    [[ $(dpkg-deb -f "$deb" Maintainer) == "$maintainer" ]] || fail "$deb: Maintainer is $(dpkg-deb -f "$deb" Maintainer), not $maintainer"
    ok "$(basename "$deb"): Package $package, Version $version, Architecture $arch, Maintainer $maintainer"
    rm -rf "${debroot:?}"
    dpkg -x "$deb" "$debroot"
    check_depends "$deb" "$package" "$debroot"
    # Every file the package lists is where it says, and nothing else is.
    diff -u <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort) \
            <(file_list "$debroot") >&2 || fail "$deb: unpacked files differ from its listing"
    ok "dpkg -x put every listed file in place under /usr"
}

# check_debs BUILD ARCH DIR: the .debs cpack wrote into BUILD/packages are
# the component packages and no others; each is checked by itself (unpacked
# into DIR/<package>). No file is in two of them (dpkg would refuse to
# install the second). All of them unpacked together give DIR/all; the
# module and development packages alone, what a host project builds
# against, give DIR/host.
check_debs() {
    local build_dir=$1 arch=$2 dir=$3 package deb shared
    diff -u <(for package in "${packages[@]}"; do echo "${package}_${version}_${arch}.deb"; done | LC_ALL=C sort) \
            <(find "$build_dir/packages" -maxdepth 1 -name '*.deb' -printf '%f\n' | LC_ALL=C sort) >&2 \
        || fail "cpack did not write exactly the packages ${packages[*]}"
    rm -rf "${dir:?}"
    mkdir -p "$dir/all" "$dir/host"
    for package in "${packages[@]}"; do
        deb=$build_dir/packages/${package}_${version}_${arch}.deb
        check_deb "$deb" "$package" "$arch" "$dir/$package"
        dpkg -x "$deb" "$dir/all"
        [[ $package == libhl7reader-dev || $package == libhl7reader ]] && dpkg -x "$deb" "$dir/host"
    done
    shared=$(for package in "${packages[@]}"; do file_list "$dir/$package"; done | LC_ALL=C sort | uniq -d)
    [[ -z $shared ]] || fail "files in more than one package: $shared"
    ok "${#packages[@]} $arch packages, no file in two of them"
}

# install_matches_debs BUILD ROOT: what a host with /usr paths built in
# meets: cmake --install --prefix /usr of BUILD (staged with DESTDIR) writes
# exactly the paths of the .debs unpacked together into ROOT.
install_matches_debs() {
    local destdir
    destdir=$work/destdir-$(basename "$1")
    DESTDIR=$destdir cmake --install "$1" --prefix /usr > "$work/install-usr.log" 2>&1 \
        || { cat "$work/install-usr.log" >&2; fail "cmake --install --prefix /usr of $1"; }
    diff -u <(file_list "$destdir") <(file_list "$2") >&2 \
        || fail "cmake --install --prefix /usr of $(basename "$1") and its .debs put the files in different places"
    ok "cmake --install --prefix /usr of $(basename "$1") writes the $(file_list "$2" | wc -l) files of its .debs, at their paths"
}

with_hl7dump=0
# A maintainer as a distributor sets it at configure time.
maintainer="CI Packager <ci-packager@example.invalid>"

# cache_value BUILD NAME: a variable of the build's cache.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# build_cross_debs NAME TOOLCHAIN BUILD ARCH DIR [CMAKE ARG...]: configures
# and builds BUILD with TOOLCHAIN, makes its packages afresh and checks them
# like the native ones (check_debs into DIR, then against cmake --install).
build_cross_debs() {
    local name=$1 toolchain=$2 build_dir=$3 arch=$4 dir=$5
    shift 5
    cmake -S "$root" -B "$build_dir" --toolchain "$root/cmake/$toolchain" -DBUILD_TESTING=OFF \
          -DHL7READER_PACKAGE_CONTACT="$maintainer" "$@" \
        > "$work/configure-$name.log" 2>&1 || { cat "$work/configure-$name.log" >&2; fail "configure $name"; }
    cmake --build "$build_dir" -j "$jobs" > "$work/build-$name.log" 2>&1 \
        || { tail -40 "$work/build-$name.log" >&2; fail "build $name"; }
    rm -rf "${build_dir:?}/packages"
    (cd "$build_dir" && cpack > "$work/cpack-$name.log" 2>&1) || { cat "$work/cpack-$name.log" >&2; fail "cpack $name"; }
    check_debs "$build_dir" "$arch" "$dir"
    install_matches_debs "$build_dir" "$dir/all"
}

step "configure and build ($build)"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DHL7READER_PACKAGE_CONTACT="$maintainer" > "$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configure"; }
cmake --build "$build" -j "$jobs" > "$work/build-main.log" 2>&1 \
    || { tail -40 "$work/build-main.log" >&2; fail "build"; }
[[ -x $build/bin/hl7dump ]] && with_hl7dump=1 && packages+=(hl7dump)
ok "module built$([[ $with_hl7dump == 1 ]] && echo ", hl7dump built")"
version=$(package_version "$build")
[[ -n $version ]] || fail "no package version in $build/CPackConfig.cmake"

step "cmake --install into a temporary prefix"
install=$work/install
cmake --install "$build" --prefix "$install" > "$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install"; }
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[[ $libdir == "lib/$multiarch" ]] || fail "the library folder is $libdir, not the Debian multiarch folder lib/$multiarch"
check_tree "$install" 64 "$libdir"
[[ -z $(find "$install" -name '*.a' -o -name '*.so.*') ]] || fail "the install holds libraries a host does not load"
# shellcheck disable=SC2016 # the literal pkg-config variable
grep -qxF 'prefix=${pcfiledir}/../../..' "$install/$libdir/pkgconfig/hl7reader.pc" || fail "hl7reader.pc is not relocatable"

step "example host through find_package"
build_with_cmake "$install" "$work/example-cmake"

step "example host through pkg-config, from a moved copy of the prefix"
moved=$work/moved/elsewhere
mkdir -p "$(dirname "$moved")"
cp -a "$install" "$moved"
build_with_pkgconfig "$moved" "$work/example-pc"

if [[ $with_hl7dump == 1 ]]; then
    step "installed hl7dump"
    "$install/bin/hl7dump" --module "$install/$libdir/libhl7reader.so" --properties "$examples/sample.hl7" \
        > "$work/hl7dump.txt" 2>&1 || { cat "$work/hl7dump.txt" >&2; fail "installed hl7dump"; }
    grep -q 'ORU R01' "$work/hl7dump.txt" || fail "installed hl7dump shows no MSH--Message Type"
    ok "hl7dump --module reads the sample"
    # The installed hl7dump lives in bin/, the module in lib/<multiarch>/.
    if "$install/bin/hl7dump" --properties "$examples/sample.hl7" > /dev/null 2>&1; then
        ok "hl7dump finds the installed module by itself"
    else
        fail "the installed hl7dump does not find $libdir/libhl7reader.so without --module"
    fi
fi

step "packages: .deb and .tar.gz"
# Only what this run writes: a folder left from an older build may hold
# packages of other names.
rm -rf "${build:?}/packages"
(cd "$build" && cpack -G "DEB;TGZ" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
check_debs "$build" "$arch" "$work/debs"
debroot=$work/debs/all
same_files "$install" "$debroot/usr" "the .debs together"
install_matches_debs "$build" "$debroot"
check_tree "$debroot/usr" 64 "$libdir"
# A host project builds with the module and development packages alone.
build_with_cmake "$work/debs/host/usr" "$work/example-deb-cmake"
build_with_pkgconfig "$work/debs/host/usr" "$work/example-deb-pc"

tgz=$build/packages/hl7reader-$version-Linux.tar.gz
[[ -f $tgz ]] || fail "no $(basename "$tgz") was built"
mkdir -p "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
[[ -d $work/tgz/hl7reader-$version-Linux ]] || fail "$(basename "$tgz") has no hl7reader-$version-Linux/ folder"
same_files "$install" "$work/tgz/hl7reader-$version-Linux" "the .tar.gz"
build_with_pkgconfig "$work/tgz/hl7reader-$version-Linux" "$work/example-tgz"

if [[ $cross == 1 ]]; then
    step "i386 .deb (cmake/linux-i686.cmake)"
    echo 'int main(void) { return 0; }' | "$cc" -m32 -x c - -o "$work/m32-probe" 2>/dev/null \
        || fail "the 32-bit build needs g++-multilib"
    b32=$build-i386
    build_cross_debs i386 linux-i686.cmake "$b32" i386 "$work/debs32"
    check_tree "$work/debs32/all/usr" 32 "$(cache_value "$b32" CMAKE_INSTALL_LIBDIR)"
    [[ $(cache_value "$b32" CMAKE_INSTALL_LIBDIR) == lib/i386-linux-gnu ]] || fail "the i386 library folder is not lib/i386-linux-gnu"
    build_with_cmake "$work/debs32/host/usr" "$work/example-i386-cmake" -m32
    build_with_pkgconfig "$work/debs32/host/usr" "$work/example-i386" -m32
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

    step "arm64 .deb (cmake/linux-aarch64.cmake)"
    command -v aarch64-linux-gnu-g++ >/dev/null || fail "the ARM64 build needs g++-aarch64-linux-gnu"
    command -v qemu-aarch64 >/dev/null || fail "the ARM64 package check needs qemu-user"
    ba=$build-arm64
    build_cross_debs arm64 linux-aarch64.cmake "$ba" arm64 "$work/debs-arm64" -DCMAKE_BUILD_TYPE=Release
    arm=$work/debs-arm64/all/usr
    armlib=$(cache_value "$ba" CMAKE_INSTALL_LIBDIR)
    [[ $armlib == lib/aarch64-linux-gnu ]] || fail "the arm64 library folder is $armlib, not lib/aarch64-linux-gnu"
    check_tree "$arm" 64 "$armlib"
    readelf -h "$arm/$armlib/libhl7reader.so" | grep -q 'Machine: *AArch64' || fail "the arm64 .deb holds no AArch64 module"
    qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
    # The packaged hl7dump, run under qemu, finds the module beside it and
    # says what the x86-64 one says.
    "${qemu[@]}" "$arm/bin/hl7dump" --properties --charset "$examples/sample.hl7" > "$work/hl7dump-arm64.txt" 2>&1 \
        || { cat "$work/hl7dump-arm64.txt" >&2; fail "the arm64 hl7dump under qemu"; }
    "$build/bin/hl7dump" --properties --charset "$examples/sample.hl7" > "$work/hl7dump-amd64.txt"
    diff -u "$work/hl7dump-amd64.txt" "$work/hl7dump-arm64.txt" >&2 || fail "the arm64 hl7dump differs from the x86-64 one"
    # The example host, cross-built against the package, under qemu.
    aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$arm/include" "$examples/minimal_host.c" \
        -o "$work/minimal_host-arm64" -ldl || fail "compiling the example for arm64"
    for case in sample worked_example; do
        "${qemu[@]}" "$work/minimal_host-arm64" "$examples/$case.hl7" "$arm/$armlib/libhl7reader.so" > "$work/out.txt" \
            || fail "minimal_host-arm64 $case.hl7 exited with an error"
        diff -u "$examples/$case.expected" "$work/out.txt" >&2 || fail "minimal_host-arm64: output for $case.hl7 differs"
    done
    ok "AArch64 module; hl7dump and minimal_host from the package agree with x86-64 under qemu"

    for target in x86_64 i686; do
        step "Windows $target .zip (cmake/mingw-$target.cmake)"
        command -v "$target-w64-mingw32-gcc-posix" >/dev/null || fail "the Windows build needs mingw-w64"
        bw=$build-mingw-$target
        if [[ $target == x86_64 ]]; then sys=win64 pe=pei-x86-64; else sys=win32 pe=pei-i386; fi
        cmake -S "$root" -B "$bw" --toolchain "$root/cmake/mingw-$target.cmake" -DBUILD_TESTING=OFF \
              -DHL7READER_PACKAGE_CONTACT="$maintainer" \
            > "$work/configure-$target.log" 2>&1 || { cat "$work/configure-$target.log" >&2; fail "configure $target"; }
        cmake --build "$bw" -j "$jobs" > "$work/build-$target.log" 2>&1 || { tail -40 "$work/build-$target.log" >&2; fail "build $target"; }
        (cd "$bw" && cpack > "$work/cpack-$target.log" 2>&1) || { cat "$work/cpack-$target.log" >&2; fail "cpack $target"; }
        zip=$bw/packages/hl7reader-$version-$sys.zip
        [[ -f $zip ]] || fail "no $(basename "$zip") was built"
        mkdir -p "$work/zip-$target"
        (cd "$work/zip-$target" && cmake -E tar xf "$zip")
        tree=$work/zip-$target/hl7reader-$version-$sys
        dll=$tree/bin/hl7reader.dll
        for f in bin/hl7reader.dll include/hl7reader/host_abi.h lib/cmake/hl7reader/hl7readerConfig.cmake \
                 lib/pkgconfig/hl7reader.pc share/doc/hl7reader/host-integration.md share/doc/hl7reader/copyright; do
            [[ -f $tree/$f ]] || fail "$(basename "$zip") has no $f"
        done
        [[ -z $(find "$tree" -name '*.a') ]] || fail "$(basename "$zip") holds an import library"
        "$target-w64-mingw32-objdump" -f "$dll" | grep -q "file format $pe" || fail "hl7reader.dll is not $pe"
        exports=$("$target-w64-mingw32-objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF {print $NF}' | tr '\n' ' ')
        [[ $exports == "hl7GetReaderInterface " ]] || fail "hl7reader.dll exports: $exports"
        ok "$(basename "$zip"): $pe DLL exporting hl7GetReaderInterface only, no import library"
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
        cflags=$(PKG_CONFIG_PATH="$tree/lib/pkgconfig" PKG_CONFIG_LIBDIR="$tree/lib/pkgconfig" "$pkg_config" --cflags hl7reader)
        # shellcheck disable=SC2086
        "$target-w64-mingw32-gcc-posix" -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags \
            "$examples/minimal_host.c" -o "$tree/bin/minimal_host.exe" || fail "compiling the example for $target"
        ok "minimal_host.exe built against $(basename "$zip")"
        if command -v wine >/dev/null && { [[ $target == x86_64 ]] || [[ -x /usr/lib/wine/wine ]]; }; then
            export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
            run_host_cases "$tree/bin/minimal_host.exe" "$(winepath -w "$dll" 2>/dev/null || echo "$dll")"
        else
            warn "wine$([[ $target == i686 ]] && echo 32) is not installed: minimal_host.exe was built, not run"
        fi
    done
fi

step "all packaging checks passed"
