#!/usr/bin/env python3
"""Makes ZIP archives for the tests, as yt-dlp's release tooling would, or
made wrong on purpose.

  zip_tool.py entries OUT JSON
      JSON ("-": standard input) is a list of entries, each {"name": ..., "type": "file" | "dir" |
      "link" | "device", "mode": <permissions>, "data": <text>, "zeros":
      <count>, "random": <count>, "macho": <options>}. "data" is a file's
      content or a link's target; "zeros" makes a file of that many zero
      bytes, deflated and streamed (a bomb); "random" one of that many random
      bytes, which do not deflate; "macho" a small Mach-O file as
      macho_fixture.build(**options) writes it. Names are written exactly as given, "../x" and "/x"
      included.
  zip_tool.py folder OUT DIR
      DIR's contents at the archive's root, deflated, modes and symbolic
      links kept, in a fixed order with fixed times (the same bytes each time).
"""
import json
import os
import stat
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho_fixture  # noqa: E402

KINDS = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "link": stat.S_IFLNK, "device": stat.S_IFCHR}
WHEN = (2026, 1, 1, 0, 0, 0)


def info(name, kind, mode):
    entry = zipfile.ZipInfo(name, WHEN)
    entry.create_system = 3  # Unix: the external attributes carry the mode
    entry.external_attr = (KINDS[kind] | mode) << 16
    if kind == "dir":
        entry.external_attr |= 0x10
    entry.compress_type = zipfile.ZIP_DEFLATED if kind == "file" else zipfile.ZIP_STORED
    return entry


def entries(out, listed):
    with zipfile.ZipFile(out, "w") as archive:
        for e in listed:
            kind = e.get("type", "file")
            entry = info(e["name"], kind, e.get("mode", 0o755 if kind == "dir" else 0o644))
            if "zeros" in e:
                block = bytes(1 << 20)
                with archive.open(entry, "w", force_zip64=True) as f:
                    left = e["zeros"]
                    while left > 0:
                        f.write(block[: min(left, len(block))])
                        left -= len(block)
            elif "macho" in e:
                archive.writestr(entry, macho_fixture.build(**e["macho"]))
            elif "random" in e:
                archive.writestr(entry, os.urandom(e["random"]))
            else:
                archive.writestr(entry, e.get("data", "").encode())


def folder(out, top):
    with zipfile.ZipFile(out, "w") as archive:
        for parent, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(parent, name)
                rel = os.path.relpath(path, top)
                st = os.lstat(path)
                mode = stat.S_IMODE(st.st_mode)
                if stat.S_ISLNK(st.st_mode):
                    archive.writestr(info(rel, "link", 0o755), os.readlink(path).encode())
                elif stat.S_ISDIR(st.st_mode):
                    archive.writestr(info(rel + "/", "dir", mode), b"")
                else:
                    with open(path, "rb") as f:
                        archive.writestr(info(rel, "file", mode), f.read())


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("entries", "folder"):
        sys.exit(__doc__)
    out = sys.argv[2]
    if sys.argv[1] == "entries":
        listing = sys.stdin.read() if sys.argv[3] == "-" else sys.argv[3]
        entries(out, json.loads(listing))
    else:
        folder(out, sys.argv[3])


if __name__ == "__main__":
    main()
