#!/bin/sh
# Generates the double-byte locales that the text-splitting tests use, into a
# folder that the tests reach through LOCPATH, without touching the system:
#
#   make_locales.sh <folder> [big-endian]
#
# big-endian writes the locale files for a big-endian target (run under
# qemu); C.UTF-8 is then made too, since the system's own copy has the build
# machine's byte order and such a target's C library refuses it.
#
# A locale that already exists is kept. localedef exits 1 when it only warned
# (SHIFT_JIS is "not ASCII compatible") and still wrote the locale, so a
# locale whose LC_CTYPE was written counts as made. Without localedef nothing
# is generated and the tests that need these locales skip themselves.
set -u

dir=${1:?usage: make_locales.sh <folder> [big-endian]}
order=
case ${2:-} in
    '') ;;
    big-endian) order=--big-endian ;;
    *) echo "make_locales.sh: unknown byte order '$2'" >&2; exit 2 ;;
esac
if ! command -v localedef >/dev/null 2>&1; then
    echo "make_locales.sh: localedef not found; multibyte locale tests will be skipped"
    exit 0
fi
mkdir -p "$dir" || exit 1

status=0
make_one() {  # make_one <name> <input> <charmap>
    name=$1
    if [ -f "$dir/$name/LC_CTYPE" ]; then
        echo "$name: present"
        return
    fi
    # Build aside and rename into place, so that a test never sees half a
    # locale and two runs at once do not write into the same folder.
    tmp=$(mktemp -d "$dir/.make.XXXXXX") || { status=1; return; }
    # shellcheck disable=SC2086 # $order is empty or one word
    localedef --no-warnings=ascii $order -i "$2" -f "$3" "$tmp/$name"
    rc=$?
    if [ -f "$tmp/$name/LC_CTYPE" ] && [ "$rc" -le 1 ]; then
        if mv -T "$tmp/$name" "$dir/$name" 2>/dev/null || [ -f "$dir/$name/LC_CTYPE" ]; then
            echo "$name: made"
        else
            echo "$name: could not move into $dir" >&2
            status=1
        fi
    else
        echo "$name: localedef -i $2 -f $3 failed with exit code $rc" >&2
        status=1
    fi
    rm -rf "$tmp"
}

make_one ja_JP.SJIS ja_JP SHIFT_JIS
make_one zh_CN.GBK zh_CN GBK
[ -z "$order" ] || make_one C.UTF-8 C UTF-8
exit $status
