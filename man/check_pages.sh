#!/bin/sh
# Checks of the manual pages.
#   check_pages.sh render PAGE...
#     mandoc -T lint reports nothing, and groff -ww, and man -l, render each page
#     with nothing on standard error.
#   check_pages.sh install CMAKE BUILD_DIR MANDIR NAME...
#     cmake --install BUILD_DIR into a fresh prefix; man -M PREFIX/MANDIR then
#     finds each NAME, compressed, in section 1 and shows its page.
set -u
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
for tool in mandoc groff man; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing" >&2; exit 1; }
done

mode=$1
shift
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM

case "$mode" in
render)
    for page in "$@"; do
        lint=$(mandoc -T lint "$page" 2>&1)
        [ -z "$lint" ] || fail "mandoc -T lint $page: $lint"
        groff -ww -man -Tutf8 "$page" >"$work/out" 2>"$work/err" || fail "groff $page failed"
        [ -s "$work/err" ] && fail "groff -ww $page: $(cat "$work/err")"
        MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -l "$page" >"$work/out" 2>"$work/err" ||
            fail "man -l $page failed"
        [ -s "$work/err" ] && fail "man -l $page: $(cat "$work/err")"
        for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES; do
            grep -q "^$section\$" "$work/out" || fail "$page has no $section section"
        done
        grep -Eq '^(OPTIONS|COMMANDS)$' "$work/out" || fail "$page has no OPTIONS or COMMANDS"
    done
    ;;
install)
    cmake=$1 build=$2 mandir=$3
    shift 3
    prefix="$work/prefix"
    "$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 ||
        fail "cmake --install: $(cat "$work/log")"
    for name in "$@"; do
        found=$(man -M "$prefix/$mandir" -w "$name" 2>&1)
        [ "$found" = "$prefix/$mandir/man1/$name.1.gz" ] ||
            fail "man -M $prefix/$mandir -w $name gave: $found"
        MANWIDTH=80 man -M "$prefix/$mandir" "$name" >"$work/out" 2>"$work/err" ||
            fail "man -M ... $name failed: $(cat "$work/err")"
        grep -q "^NAME\$" "$work/out" || fail "man -M ... $name shows no page"
    done
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
exit $status
