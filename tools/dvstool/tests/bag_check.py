#!/usr/bin/env python3
"""Checks a BagIt bag against the rules of RFC 8493, independently of the
code that made it: prints "valid", or one line per rule broken, and exits 1.

    bag_check.py BAG_DIR
"""
import hashlib
import os
import re
import sys


def problems_of(bag):
    problems = []

    # 2.1.1: the declaration, two lines in this order.
    try:
        with open(os.path.join(bag, "bagit.txt"), "rb") as f:
            declaration = f.read().decode("utf-8").splitlines()
    except OSError as e:
        return ["bagit.txt: %s" % e]
    if (len(declaration) != 2 or not re.fullmatch(r"BagIt-Version: \d+\.\d+", declaration[0])
            or not re.fullmatch(r"Tag-File-Character-Encoding: \S+", declaration[1])):
        problems.append("bagit.txt is not the declaration: %r" % declaration)

    # 2.1.2: the payload directory.
    data = os.path.join(bag, "data")
    if not os.path.isdir(data):
        return problems + ["no data/ directory"]
    payload = set()
    octets = 0
    for top, dirs, files in os.walk(data):
        for name in files:
            full = os.path.join(top, name)
            payload.add(os.path.relpath(full, bag).replace(os.sep, "/"))
            octets += os.path.getsize(full)

    def read_manifest(name):
        # 2.1.3: "checksum filepath" lines; only CR, LF and % are encoded.
        entries = {}
        with open(os.path.join(bag, name), "rb") as f:
            for number, raw in enumerate(f.read().decode("utf-8").split("\n"), 1):
                if raw == "":
                    continue
                m = re.fullmatch(r"([0-9a-fA-F]+)[ \t]+(.+)", raw)
                if not m:
                    problems.append("%s:%d: not a manifest line: %r" % (name, number, raw))
                    continue
                path = (m.group(2).replace("%0A", "\n").replace("%0a", "\n")
                        .replace("%0D", "\r").replace("%0d", "\r")
                        .replace("%25", "%"))
                if path.startswith("/") or ".." in path.split("/") or "\\" in path:
                    problems.append("%s:%d: not a relative path: %r" % (name, number, path))
                    continue
                if path in entries:
                    problems.append("%s: %s listed twice" % (name, path))
                entries[path] = m.group(1).lower()
        return entries

    def check_digests(name, algorithm, entries):
        for path, expected in sorted(entries.items()):
            full = os.path.join(bag, path)
            if not os.path.isfile(full):
                problems.append("%s: %s is missing" % (name, path))
                continue
            h = hashlib.new(algorithm)
            with open(full, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            if h.hexdigest() != expected:
                problems.append("%s: %s does not match" % (name, path))

    names = sorted(os.listdir(bag))
    manifests = [n for n in names if re.fullmatch(r"manifest-[a-z0-9]+\.txt", n)]
    if not manifests:
        problems.append("no payload manifest")
    for name in manifests:
        algorithm = name[len("manifest-"):-len(".txt")]
        if algorithm not in hashlib.algorithms_available:
            problems.append("%s: unknown algorithm" % name)
            continue
        entries = read_manifest(name)
        for path in entries:
            if not path.startswith("data/"):
                problems.append("%s: %s is not in the payload" % (name, path))
        # 3: every payload file is in every payload manifest.
        for path in sorted(payload - set(entries)):
            problems.append("%s: %s is not listed" % (name, path))
        check_digests(name, algorithm, entries)

    # 2.2.1: tag manifests name tag files only.
    for name in names:
        if not re.fullmatch(r"tagmanifest-[a-z0-9]+\.txt", name):
            continue
        algorithm = name[len("tagmanifest-"):-len(".txt")]
        entries = read_manifest(name)
        for path in entries:
            if path.startswith("data/") or path.startswith("tagmanifest-"):
                problems.append("%s: %s is not a tag file it may list" % (name, path))
        check_digests(name, algorithm, entries)

    # 2.2.2: bag-info.txt, labelled lines with indented continuations, and a
    # Payload-Oxum that agrees with the payload.
    info = os.path.join(bag, "bag-info.txt")
    if os.path.exists(info):
        with open(info, "rb") as f:
            lines = f.read().decode("utf-8").split("\n")
        tags = []
        for number, line in enumerate(lines, 1):
            if line == "" and number == len(lines):
                continue
            if line[:1] in (" ", "\t") and tags:
                tags[-1] = (tags[-1][0], tags[-1][1] + " " + line.strip())
                continue
            m = re.fullmatch(r"([^:\s][^:]*): (.*)", line)
            if not m:
                problems.append("bag-info.txt:%d: not a tag line: %r" % (number, line))
                continue
            tags.append((m.group(1), m.group(2)))
        for label, value in tags:
            if label == "Payload-Oxum" and value != "%d.%d" % (octets, len(payload)):
                problems.append("Payload-Oxum %s, the payload holds %d.%d"
                                % (value, octets, len(payload)))
    return problems


def main():
    problems = problems_of(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("valid")


if __name__ == "__main__":
    main()
