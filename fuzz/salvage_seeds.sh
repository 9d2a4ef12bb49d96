#!/bin/sh
# Writes the seed sets of the salvage fuzz corpus: a small set of several
# extents made by dvstool create (a file spanning cartridges, nested
# directories, code page 437 names), read whole and with the damage of real
# cartridges: each extent missing, an extent cut at a block boundary and
# inside a block, a header, a root catalog, a sub-catalog and data blocks
# zeroed; each read plainly and with carving.
#
# Each seed is one input of the target: a byte with the count of extents (and
# 0x80 for carving), then each extent as a 32-bit little-endian length and
# its bytes (the last without a length).
#
# usage: fuzz/salvage_seeds.sh DVSTOOL OUT_DIR
set -eu
dvstool=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

tree=$work/tree
mkdir -p "$tree/DOCS/Sub/Deep" "$tree/LIB"
printf 'Read me first.\r\n%.0s' $(seq 10) > "$tree/README.TXT"
printf 'notes\r\n%.0s' $(seq 30) > "$tree/DOCS/notes.txt"
printf 'caf\351\r\n' > "$tree/DOCS/Sub/Deep/$(printf 'Caf\303\251.TXT')"
yes 'The same line again and again.' | head -c 50000 > "$tree/LIB/big.bin"
head -c 300 /dev/urandom > "$tree/LIB/random.bin"
printf 'x' > "$tree/LIB/small.bin"
find "$tree" -exec touch -h -d '2001-01-01 12:34:56 UTC' {} +
"$dvstool" create "$tree" "$work/set" --quiet --cartridge-size 1100 > /dev/null

python3 - "$work/set" "$out" <<'PY'
import glob, os, struct, sys
src, out = sys.argv[1], sys.argv[2]
extents = [open(p, 'rb').read() for p in sorted(glob.glob(os.path.join(src, 'cart*', '*.DVS')),
                                                 key=lambda p: int(p.split('cart')[-1].split('/')[0]))]

def seed(name, parts, carve=False):
    data = bytes([(0x80 if carve else 0) | len(parts)])
    for k, e in enumerate(parts):
        if k + 1 < len(parts):
            data += struct.pack('<I', len(e))
        data += e
    for suffix, c in (('', False), ('-carve', True)):
        d = bytes([data[0] | (0x80 if c else 0)]) + data[1:]
        open(os.path.join(out, name + suffix), 'wb').write(d)

# The end of the first data block behind the root catalog of an extent.
def block_end(e):
    count = struct.unpack_from('<i', e, 292)[0]
    at = 296
    first = None
    for _ in range(count):
        size, ctime, atime, wtime, attr = struct.unpack_from('<iiiiB', e, at)
        offset, part, name_length = struct.unpack_from('<iih', e, at + 28)
        if not attr & 0x10 and part > 0 and (first is None or offset < first):
            first = offset
        at += 40 + name_length
    first = first if first is not None else at
    length = struct.unpack_from('<h', e, first)[0]
    return first + 2 + abs(length)

def zero(e, at, n):
    return e[:at] + bytes(min(n, len(e) - at)) + e[at + n:]

seed('whole', extents)
for k in range(len(extents)):
    seed('missing-%d' % (k + 1), extents[:k] + extents[k + 1:])
mid = len(extents) // 2
seed('cut-at-block', extents[:mid] + [extents[mid][:block_end(extents[mid])]] + extents[mid + 1:])
seed('cut-in-block', extents[:mid] + [extents[mid][:block_end(extents[mid]) - 7]] + extents[mid + 1:])
seed('zeroed-header', [zero(extents[0], 0, 288)] + extents[1:])
seed('zeroed-root', [zero(extents[0], 292, 200)] + extents[1:])
seed('zeroed-start', [zero(extents[0], 0, 900)] + extents[1:])
seed('zeroed-tail', extents[:-1] + [zero(extents[-1], len(extents[-1]) - 300, 300)])
seed('zeroed-data', extents[:mid] + [zero(extents[mid], 700, 300)] + extents[mid + 1:])
PY
