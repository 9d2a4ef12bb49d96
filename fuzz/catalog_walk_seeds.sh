#!/bin/sh
# Writes the seed extents of the catalog walk fuzz corpus: small sets made by
# dvstool create (plain, stored, one-based, damaged in each way it offers, and
# the two extents of a set with a spanned file), and two extents whose
# catalogs several directory entries share.
#
# usage: fuzz/catalog_walk_seeds.sh DVSTOOL DVSDAMAGE OUT_DIR (dvsdamage, the
# test-only tool of the build, makes the damaged ones)
set -eu
dvstool=$1
dvsdamage=$2
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A small tree with fixed times: long and short names, an empty file, nested
# directories; and the same with a file of three blocks that compresses well.
tree=$work/tree
mkdir -p "$tree/Docs/Old Letters" "$tree/BIN"
printf 'Read me first.\r\n%.0s' $(seq 20) > "$tree/README.TXT"
printf 'A letter with a long name.\r\n%.0s' $(seq 8) > "$tree/Docs/Old Letters/Letter to the bank.text"
printf 'notes\r\n' > "$tree/Docs/notes.txt"
: > "$tree/BIN/EMPTY.DAT"
printf '\001\002\003\004\005\006\007' > "$tree/BIN/TOOL.COM"
small=$work/small
cp -a "$tree" "$small"
yes 'The same line again and again.' | head -c 40000 > "$tree/big.log"
find "$tree" "$small" -exec touch -h -d '2001-01-01 12:34:56 UTC' {} +

one() {  # one NAME TREE [dvstool create options]: an extent of a single-extent set
    name=$1
    from=$2
    shift 2
    rm -rf "$work/set"
    "$dvstool" create "$from" "$work/set" --quiet "$@" > /dev/null
    cp "$work/set/BACKUP.DVS" "$out/$name"
}

damaged() {  # damaged NAME TREE [dvsdamage options]: the same, written by dvsdamage
    name=$1
    from=$2
    shift 2
    rm -rf "$work/set"
    "$dvsdamage" "$from" "$work/set" --quiet "$@" > /dev/null
    cp "$work/set/BACKUP.DVS" "$out/$name"
}

one plain "$tree"
damaged stored "$small" --store-only
one one-based-drive-d "$tree" --one-based --drive D
damaged empty-block-ends "$tree" --end-parts-with-empty-block
damaged bad-length "$tree" --damage-block big.log:1:bad-length
damaged bad-payload "$tree" --damage-block big.log:0:bad-payload
damaged short-block "$tree" --damage-block big.log:1:short-block
damaged empty-block "$tree" --damage-block big.log:0:empty-block
damaged cut-extent "$tree" --damage-block big.log:2:cut-extent
damaged cut-catalog "$tree" --cut-catalog Docs:1

# A file of zeros that fills the target, and long names that fill its root
# directory.
mkdir "$work/zeros" "$work/names"
head -c 5000000 /dev/zero > "$work/zeros/ZEROS.BIN"
for i in $(seq 10 39); do
    : > "$work/names/$i $(printf 'a long name%.0s ' $(seq 19))"
done
one target-full "$work/zeros"
one root-full "$work/names"

# Two extents of a set whose big.log is spanned.
rm -rf "$work/set"
"$dvstool" create "$tree" "$work/set" --quiet --cartridge-size 1200 > /dev/null
cp "$work/set/cart1/BACKUP.DVS" "$out/spanned-first-extent"
cp "$work/set/cart2/BACKUP.DVS" "$out/spanned-second-extent"

# Catalogs that several directory entries share: C:\A and C:\B lead to one
# catalog that holds a file and two directories leading back to it; and a
# chain of catalogs that each hold two directories leading to the next one.
python3 - "$out" <<'EOF'
import struct, sys

def header():
    h = bytearray(288)
    h[0x113] = ord('C')
    h[287] = (-sum(h)) % 256
    return bytes(h) + struct.pack('<i', 0)

def entry(name, offset, directory=True, size=0, part_size=0):
    n = name.encode()
    return struct.pack('<iiiiB3xhh4xiih2x', size, 978352496, 978352496, 978352496,
                       0x10 if directory else 0x20, 0, 0, offset, part_size, len(n)) + n

def catalog(entries):
    return struct.pack('<i', len(entries)) + b''.join(entries)

# The shared catalog right behind the root; the file's data, a stored block of
# 100 bytes, behind the shared catalog.
root_size = len(catalog([entry('C:\\A', 0), entry('C:\\B', 0)]))
shared = 292 + root_size
shared_size = len(catalog([entry('F.TXT', 0, False), entry('C:\\A\\X', 0), entry('C:\\A\\Y', 0)]))
data_at = shared + shared_size
out = header() + catalog([entry('C:\\A', shared), entry('C:\\B', shared)])
out += catalog([entry('F.TXT', data_at, False, 100, 100), entry('C:\\A\\X', shared),
                entry('C:\\A\\Y', shared)])
out += struct.pack('<h', -100) + bytes(range(100))
open(sys.argv[1] + '/shared-catalog-loop', 'wb').write(out)

# Twelve levels: 4096 paths to the last, empty catalog.
levels = 12
out = header()
at = 292
prefix = 'C:'
for level in range(levels):
    a, b = prefix + '\\A', prefix + '\\B'
    size = len(catalog([entry(a, 0), entry(b, 0)]))
    out += catalog([entry(a, at + size), entry(b, at + size)])
    at += size
    prefix = a
out += catalog([])
open(sys.argv[1] + '/doubling-catalog-chain', 'wb').write(out)
EOF
