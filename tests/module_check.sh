#!/usr/bin/env bash
# Configures a copy of the source tree once whole, then once without each
# CMakeLists.txt in turn: every configure without one must fail with a message
# that names the missing file. The copy is a tree of symbolic links, so it costs
# nothing to make.
# usage: module_check.sh SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER
set -euo pipefail
src=$1 work=$2 generator=$3 cxx=$4

rm -rf "$work"
mkdir -p "$work"
tree="$work/src"
mkdir "$tree"
src=$(cd "$src" && pwd)
for entry in "$src"/* "$src"/.clang-format; do
    case "${entry##*/}" in build | build-* | .git) continue ;; esac
    [ -e "$entry" ] && cp -as "$entry" "$tree/"
done

configure() {
    cmake -S "$tree" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
        -DBUILD_TESTING=ON -DUNSTOW_BENCH=ON >"$work/out.txt" 2>&1
}

if ! configure; then
    echo "the whole tree does not configure:" >&2
    cat "$work/out.txt" >&2
    exit 1
fi

failed=0
checked=0
while IFS= read -r rel; do
    mv "$tree/$rel" "$tree/$rel.away"
    if configure; then
        echo "FAIL: without $rel the configure step passes"
        failed=1
    elif ! grep -qF "$rel is missing" "$work/out.txt"; then
        echo "FAIL: without $rel the configure step fails without naming it:"
        cat "$work/out.txt"
        failed=1
    else
        echo "ok: without $rel: $(grep -F "$rel is missing" "$work/out.txt" | head -1 | sed 's/^ *//')"
    fi
    mv "$tree/$rel.away" "$tree/$rel"
    checked=$((checked + 1))
done < <(cd "$tree" && find . -mindepth 2 -name CMakeLists.txt -not -path './build*' -printf '%P\n' | sort)

echo "$checked module files checked"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
