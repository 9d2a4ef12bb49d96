#!/bin/sh
# Writes the seed sets of the whole-set walk fuzz corpus: small sets of three
# or more extents made by dvstool create (plain, one-based, damaged in
# the ways it offers), and those sets damaged the ways that once stopped a
# restore or went unseen: a directory bit cleared or set, names holding "\",
# "/" or NUL, "." and "..", a directory of another drive, a directory and a
# file of one name, names that FAT maps to one, a middle cartridge of another
# backup, a spanned part of another size, sub-catalog offsets into the header
# and into a catalog, and an entry without a name.
#
# Each seed is one input of the target: a count byte, then each extent as a
# 32-bit little-endian length and its bytes (the last without a length).
#
# usage: fuzz/set_walk_seeds.sh DVSTOOL DVSDAMAGE OUT_DIR (dvsdamage, the
# test-only tool of the build, makes the damaged ones)
set -eu
dvstool=$1
dvsdamage=$2
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A small tree with fixed times: a directory with a file, a nested one, a
# file that spans cartridges and names that FAT maps to one.
tree=$work/tree
mkdir -p "$tree/DOCS/Old Letters" "$tree/BIN"
printf 'Read me first.\r\n%.0s' $(seq 10) > "$tree/README.TXT"
printf 'A letter.\r\n%.0s' $(seq 8) > "$tree/DOCS/Old Letters/Letter to the bank.text"
printf 'notes\r\n' > "$tree/DOCS/notes.txt"
: > "$tree/BIN/EMPTY.DAT"
yes 'The same line again and again.' | head -c 50000 > "$tree/big.bin"
printf 'a' > "$tree/a_b"
printf 'b' > "$tree/a-b"
printf 'n' > "$tree/nul.txt"
# Names whose length the damage below keeps: XY becomes "..", ab "..", c ".",
# DOCZ "DOCS", a-b "a:b" (which FAT maps to a_b).
mkdir -p "$tree/XY"
printf 'x' > "$tree/XY/in.txt"
printf '2' > "$tree/ab"
printf '1' > "$tree/c"
printf 'z' > "$tree/DOCZ"
find "$tree" -exec touch -h -d '2001-01-01 12:34:56 UTC' {} +

set_of() {  # set_of DIR TREE [dvstool create options]: a set of small cartridges
    rm -rf "$1"
    dir=$1
    from=$2
    shift 2
    "$dvstool" create "$from" "$dir" --quiet --cartridge-size 1200 "$@" > /dev/null
}

damaged_set_of() {  # the same, written by dvsdamage with its damage options
    rm -rf "$1"
    dir=$1
    from=$2
    shift 2
    "$dvsdamage" "$from" "$dir" --quiet --cartridge-size 1200 "$@" > /dev/null
}

set_of "$work/plain" "$tree"
set_of "$work/one-based" "$tree" --one-based --drive D
damaged_set_of "$work/bad-block" "$tree" --damage-block big.bin:1:bad-length
damaged_set_of "$work/cut-catalog" "$tree" --cut-catalog DOCS:1
# Tuesday's backup: big.bin changed, another set identity.
touch -d '2001-01-02 12:34:56 UTC' "$tree/big.bin"
set_of "$work/tuesday" "$tree"

python3 - "$work" "$out" <<'EOF'
import glob, os, struct, sys

work, out = sys.argv[1], sys.argv[2]

def extents(name):
    return [bytearray(open(p, 'rb').read())
            for p in sorted(glob.glob(os.path.join(work, name, 'cart*', 'BACKUP.DVS')),
                            key=lambda p: int(p.split('cart')[-1].split('/')[0]))]

def write(name, exts):
    data = bytes([len(exts)])
    for i, e in enumerate(exts):
        if i + 1 < len(exts):
            data += struct.pack('<I', len(e))
        data += bytes(e)
    open(os.path.join(out, name), 'wb').write(data)

def balance(e):
    e[287] = 0
    e[287] = (-sum(e[:288])) % 256

def entries(e, start=292, prefix=None):
    """(offset of the 40-byte record, name, record) of every entry below the root catalog."""
    found = []
    def walk(at, depth):
        (count,) = struct.unpack_from('<i', e, at)
        at += 4
        for _ in range(count):
            rec = e[at:at + 40]
            n = struct.unpack_from('<h', rec, 0x24)[0]
            name = bytes(e[at + 40:at + 40 + n])
            found.append((at, name, rec))
            if rec[0x10] & 0x10 and depth < 8:
                walk(struct.unpack_from('<i', rec, 0x1C)[0], depth + 1)
            at += 40 + n
    walk(start, 0)
    return found

def entry(e, name):
    for at, n, rec in entries(e):
        if n == name:
            return at
    raise SystemExit('no entry ' + repr(name))

def rename(exts, name, new):
    """A name of the same length, in place, in every extent that lists it."""
    assert len(new) == len(name)
    done = False
    for e in exts:
        for at, n, rec in entries(e):
            if n == name:
                e[at + 40:at + 40 + len(name)] = new
                done = True
    if not done:
        raise SystemExit('no entry ' + repr(name))

for name in ("plain", "one-based", "bad-block", "cut-catalog"):
    write(name, extents(name))

plain = extents('plain')
first = plain[0]

e = [bytearray(x) for x in plain]
e[0][entry(e[0], b'C:\\DOCS') + 0x10] &= ~0x10
write('directory-bit-cleared', e)

e = [bytearray(x) for x in plain]
e[0][entry(e[0], b'README.TXT') + 0x10] |= 0x10
write('directory-bit-set', e)

for seed, old, new in (('backslash-in-name', b'README.TXT', b'READ\\E.TXT'),
                       ('slash-in-name', b'README.TXT', b'READ/E.TXT'),
                       ('nul-in-name', b'README.TXT', b'READ\0E.TXT'),
                       ('dot-dot-directory', b'C:\\XY', b'C:\\..'),
                       ('other-drive', b'C:\\DOCS', b'D:\\DOCS'),
                       ('file-named-dot-dot', b'ab', b'..'),
                       ('file-named-dot', b'c', b'.'),
                       ('directory-and-file', b'DOCZ', b'DOCS'),
                       ('names-fat-maps-to-one', b'a-b', b'a:b')):
    e = [bytearray(x) for x in plain]
    rename(e, old, new)
    write(seed, e)

# Monday's cartridges with Tuesday's second.
tuesday = extents('tuesday')
if len(tuesday) == len(plain):
    write('monday-with-tuesday', [plain[0], tuesday[1]] + plain[2:])
    # The same of sets from before the identity: the reserved bytes zero.
    older = []
    for x in [plain[0], tuesday[1]] + plain[2:]:
        x = bytearray(x)
        x[0:20] = bytes(20)
        balance(x)
        older.append(x)
    write('monday-with-tuesday-older', older)

# A spanned part that claims another total size.
e = [bytearray(x) for x in plain]
for k in range(1, len(e)):
    for at, n, rec in entries(e[k]):
        if n == b'big.bin':
            size = struct.unpack_from('<i', rec, 0)[0]
            struct.pack_into('<i', e[k], at, size + 16384)
            break
write('spanned-part-of-another-size', e)

# Sub-catalog offsets into the header, the extent status and the root catalog.
for seed, offset in (('catalog-in-header', 0), ('catalog-in-status', 288),
                     ('catalog-in-root', 300)):
    e = [bytearray(x) for x in plain]
    struct.pack_into('<i', e[0], entry(e[0], b'C:\\DOCS') + 0x1C, offset)
    write(seed, e)

# An entry without a name, and a root whose count claims far more of them.
e = [bytearray(x) for x in plain]
struct.pack_into('<h', e[0], entry(e[0], b'README.TXT') + 0x24, 0)
write('entry-without-a-name', e)
e = [bytearray(x) for x in plain]
struct.pack_into('<i', e[0], 292, 0x7FFFFFFF)
write('count-of-int32-max', e)
EOF
