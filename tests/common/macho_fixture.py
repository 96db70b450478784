#!/usr/bin/env python3
"""Writes small Mach-O files for the tests of the Mach-O checks.

  macho_fixture.py OUT [--kind execute|dylib|bundle] [--arch ARCH]...
                   [--dylib PATH]... [--rpath PATH]... [--minos 11.0]
                   [--unsigned ARCH]... [--flip ARCH]... [--text TEXT]...
                   [--pages N] [--no-uuid]

Each ARCH (arm64, x86_64; default both) becomes one slice, joined into one
universal file when there are several: a Mach-O header, the load commands a
linker writes (LC_UUID, LC_BUILD_VERSION with the minimum macOS,
LC_DYLD_INFO_ONLY, LC_MAIN for a program, LC_ID_DYLIB for a library, one
LC_LOAD_DYLIB per --dylib, default /usr/lib/libSystem.B.dylib, one LC_RPATH
per --rpath), N pages of bytes holding each TEXT as a C string, and an ad hoc
code signature at the end, as Apple's and Zig's linkers sign: a SuperBlob
with one SHA-256 CodeDirectory that hashes every 4096-byte page up to the
signature. --no-uuid leaves LC_UUID out; --unsigned leaves the signature
out of that slice; --flip changes one byte of a signed page after signing.
Nothing here runs code: the files are read by scripts/macho_check.py and
by the updater's check.

As a module, build(**options) gives the bytes and write(path, **options)
writes them (tests/common/zip_tool.py uses build for archive entries).
"""
import argparse
import hashlib
import struct
import sys

CPU = {"arm64": (0x0100000C, 0), "x86_64": (0x01000007, 3)}
KINDS = {"execute": 2, "dylib": 6, "bundle": 8}
LC_UUID, LC_BUILD_VERSION, LC_DYLD_INFO_ONLY, LC_MAIN = 0x1B, 0x32, 0x80000022, 0x80000028
LC_ID_DYLIB, LC_LOAD_DYLIB, LC_RPATH, LC_CODE_SIGNATURE = 0xD, 0xC, 0x8000001C, 0x1D
PAGE = 4096
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"


def padded(data, to=8):
    return data + b"\0" * (-len(data) % to)


def packed_version(text):
    parts = [int(p) for p in text.split(".")] + [0, 0]
    return parts[0] << 16 | parts[1] << 8 | parts[2]


def dylib_command(cmd, name):
    # dylib: name offset, timestamp, current version, compatibility version.
    offset = 24
    body = padded(name.encode() + b"\0")
    return struct.pack("<IIIIII", cmd, offset + len(body), offset, 2, 0x10000, 0x10000) + body


def rpath_command(path):
    offset = 12
    body = padded(path.encode() + b"\0")
    return struct.pack("<III", LC_RPATH, offset + len(body), offset) + body


def signature(image, identifier):
    """An ad hoc embedded signature of `image` (everything before it)."""
    pages = (len(image) + PAGE - 1) // PAGE
    ident = identifier.encode() + b"\0"
    header_size = 88
    hash_offset = header_size + len(ident)
    length = hash_offset + 32 * pages
    directory = struct.pack(">IIIIIIIIIBBBBIIII", 0xFADE0C02, length, 0x20400, 0x2, hash_offset,
                            header_size, 0, pages, len(image), 32, 2, 0, 12, 0, 0, 0, 0)
    directory += struct.pack(">QQQQ", 0, 0, PAGE, 0)
    directory += ident
    for number in range(pages):
        directory += hashlib.sha256(image[number * PAGE:(number + 1) * PAGE]).digest()
    blob = struct.pack(">IIIII", 0xFADE0CC0, 20 + len(directory), 1, 0, 20) + directory
    return padded(blob, 16)


def thin(arch, kind="execute", dylibs=None, rpaths=(), minos="11.0", signed=True, flip=False,
         texts=(), pages=3, identifier="fixture", uuid=True):
    cputype, subtype = CPU[arch]
    dylibs = [LIBSYSTEM] if dylibs is None else dylibs
    commands = [struct.pack("<IIIIII", LC_BUILD_VERSION, 24, 1, packed_version(minos),
                            packed_version(minos), 0),
                struct.pack("<II", LC_DYLD_INFO_ONLY, 48) + bytes(40)]
    if uuid:
        commands.insert(0, struct.pack("<II", LC_UUID, 24) +
                        hashlib.md5(f"{arch}{identifier}".encode()).digest())
    if kind == "execute":
        commands.append(struct.pack("<IIQQ", LC_MAIN, 24, PAGE, 0))
    elif kind == "dylib":
        commands.append(dylib_command(LC_ID_DYLIB, f"@rpath/{identifier}"))
    commands += [dylib_command(LC_LOAD_DYLIB, name) for name in dylibs]
    commands += [rpath_command(path) for path in rpaths]
    # The body: the texts, then filler, up to a whole number of pages.
    body = b"".join(text.encode() + b"\0" for text in texts)
    size = max(pages * PAGE, 32 + sum(map(len, commands)) + 16 + len(body))
    size += -size % 16
    if signed:
        image_size = size
        commands.append(struct.pack("<IIII", LC_CODE_SIGNATURE, 16, image_size, 0))
    header = struct.pack("<IiiIIIII", 0xFEEDFACF, cputype, subtype, KINDS[kind], len(commands),
                         sum(map(len, commands)), 0x200085, 0)
    start = header + b"".join(commands)
    filler = bytes((i * 7 + 3) & 0xFF for i in range(size - len(start) - len(body)))
    image = bytearray(start + filler[:PAGE] + body + filler[PAGE:])
    assert len(image) == size
    if not signed:
        return bytes(image)
    blob = signature(bytes(image), identifier)
    # The signature's size, now known, in its load command.
    at = len(start) - 16
    struct.pack_into("<IIII", image, at, LC_CODE_SIGNATURE, 16, size, len(blob))
    # Signed again: the load command is in page 0.
    blob = signature(bytes(image), identifier)
    if flip:
        image[size // 2] ^= 0x01
    return bytes(image) + blob


def universal(slices):
    """A fat file of (arch, image) pairs, each slice aligned to 16 KiB."""
    align = 1 << 14
    header = struct.pack(">II", 0xCAFEBABE, len(slices))
    offset = align
    entries, body = b"", b""
    for arch, image in slices:
        cputype, subtype = CPU[arch]
        entries += struct.pack(">iiIII", cputype, subtype, offset, len(image), 14)
        body += image + b"\0" * (-len(image) % align)
        offset += len(image) + (-len(image) % align)
    head = header + entries
    return head + b"\0" * (align - len(head)) + body


def build(archs=("arm64", "x86_64"), unsigned=(), flipped=(), **options):
    slices = [(arch, thin(arch, signed=arch not in unsigned, flip=arch in flipped, **options))
              for arch in archs]
    return slices[0][1] if len(slices) == 1 else universal(slices)


def write(path, **options):
    with open(path, "wb") as out:
        out.write(build(**options))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--kind", choices=sorted(KINDS), default="execute")
    parser.add_argument("--arch", action="append", choices=sorted(CPU))
    parser.add_argument("--dylib", action="append")
    parser.add_argument("--rpath", action="append", default=[])
    parser.add_argument("--minos", default="11.0")
    parser.add_argument("--unsigned", action="append", default=[])
    parser.add_argument("--flip", action="append", default=[])
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--pages", type=int, default=3)
    parser.add_argument("--no-uuid", action="store_true")
    args = parser.parse_args()
    write(args.out, archs=args.arch or ("arm64", "x86_64"), unsigned=args.unsigned,
          flipped=args.flip, kind=args.kind, dylibs=args.dylib, rpaths=args.rpath,
          minos=args.minos, texts=args.text, pages=args.pages, uuid=not args.no_uuid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
