#!/usr/bin/env python3
"""Reads Mach-O files (thin or universal) and checks what a Mac release needs.

  macho_check.py archs FILE
      prints the architectures of a Mach-O executable, one per line; fails
      with a message naming FILE when it is not one.
  macho_check.py universal FILE
      fails unless FILE holds exactly the slices arm64 and x86_64, each an
      executable with a code signature that matches its bytes (a program
      signed by its maker and joined with lipo keeps both signatures).
  macho_check.py release FILE [--min-macos 11.0] [--contains TEXT]...
      fails unless FILE holds exactly the slices arm64 and x86_64, each an
      executable whose minimum macOS is the given one, whose only dynamic
      library is /usr/lib/libSystem.B.dylib, which holds every TEXT, and
      which current macOS starts: an LC_UUID (dyld on macOS 26 refuses a
      program without one), an LC_MAIN entry point, and its imports in a
      form the oldest supported dyld reads (LC_DYLD_INFO or
      LC_DYLD_INFO_ONLY; chained fixups only for a minimum macOS of 12 or
      later, the first that Apple's linker makes them for). The arm64 slice
      must carry a code signature that matches its bytes: every
      CodeDirectory covers the slice up to the signature, each page's hash
      is the hash of that page, and nothing follows the signature (the
      kernel kills an arm64 program whose pages do not match).
  macho_check.py tool FILE [--min-macos 11.0]
      fails unless FILE (ffmpeg or ffprobe) is what every Mac of the package
      runs: an arm64 and an x86_64 slice, the arm64 one signed with a
      signature that matches its bytes, an LC_UUID in each (dyld on macOS
      26 refuses a program without one), libraries only from /usr/lib and
      /System/Library, a minimum macOS no later than the given one, and
      compiled in, as its strings show: h264_videotoolbox,
      hevc_videotoolbox, an AAC encoder, and the decoders libdav1d (AV1),
      VP9 and Opus. Each failure is one line.
  macho_check.py directory-build DIR [--program yt-dlp_macos] [--test-only]
      fails unless DIR is yt-dlp's directory build as a Mac runs it: the
      program, a Mach-O executable for arm64, x86_64 or both (universal or
      one architecture, as yt-dlp ships it; an arm64 slice's signature must
      match its bytes), beside an _internal folder; every entry a file,
      folder or symbolic link, and every link relative and leading to
      something inside DIR. Every other Mach-O file in it (the libraries in
      _internal/) has an arm64 slice whose signature matches its bytes (ad
      hoc is enough: macOS kills yt-dlp when it loads an unsigned one), and
      no Mach-O file loads a library, or looks for one (LC_RPATH), outside
      the build but in /usr/lib and /System/Library. --test-only accepts a
      program that is not Mach-O (a stand-in).

Pure Python, so the same checks run on Linux (cross builds) and on a Mac.
"""
import argparse
import hashlib
import os
import stat
import struct
import sys

FAT_MAGIC, FAT_MAGIC_64 = 0xCAFEBABE, 0xCAFEBABF
MH_MAGIC_64, MH_MAGIC = 0xFEEDFACF, 0xFEEDFACE
MH_EXECUTE = 2
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64", 7: "i386", 12: "arm", 18: "ppc"}
LC_CODE_SIGNATURE, LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x1D, 0x24, 0x32
LC_UUID, LC_MAIN = 0x1B, 0x80000028
LC_DYLD_INFO, LC_DYLD_INFO_ONLY, LC_DYLD_CHAINED_FIXUPS = 0x22, 0x80000022, 0x80000034
LC_RPATH = 0x8000001C
DYLIB_COMMANDS = {0xC, 0x20, 0x80000018, 0x8000001F, 0x80000023}
PLATFORM_MACOS = 1
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_HASHES = {1: ("sha1", 20), 2: ("sha256", 32)}  # CodeDirectory hashType: name, size
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# Where every Mac has the libraries a program may load by absolute path.
SYSTEM_FOLDERS = ("/usr/lib/", "/System/Library/")
# What the worker asks of ffmpeg, each with the strings that show it is
# compiled in: codec long names and class names (absent from a build made
# with --enable-small, which such a tool cannot be told from here), or a
# message only that decoder prints. "vp9" and "opus" themselves are in
# every libavcodec (its codec descriptors), so they prove nothing.
TOOL_CODECS = (
    ("the H.264 encoder h264_videotoolbox", ("VideoToolbox H.264 Encoder",)),
    ("the HEVC encoder hevc_videotoolbox", ("VideoToolbox H.265 Encoder",)),
    ("an AAC encoder (aac or libfdk_aac)", ("AAC encoder", "libfdk_aac")),
    ("the AV1 decoder libdav1d", ("libdav1d",)),
    ("a VP9 decoder (vp9 or libvpx-vp9)", ("Invalid sync code\n", "libvpx-vp9")),
    ("an Opus decoder (opus or libopus)", ("Opus Decoder", "libopus")),
)


class NotMachO(Exception):
    pass


def version_text(packed):
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}" + (f".{patch}" if patch else "")


def slices(data):
    """(offset, size) of each thin image in the file."""
    if len(data) < 8:
        raise NotMachO("too short")
    magic, count = struct.unpack_from(">II", data)
    # Java class files share the fat magic; their second word is far larger.
    if magic in (FAT_MAGIC, FAT_MAGIC_64) and 0 < count < 64:
        entry, layout = (20, ">iiIII") if magic == FAT_MAGIC else (32, ">iiQQI")
        result = []
        for index in range(count):
            _, _, offset, size, _ = struct.unpack_from(layout, data, 8 + index * entry)
            result.append((offset, size))
        return result
    return [(0, len(data))]


def read_slice(image):
    if len(image) < 28:
        raise NotMachO("too short")
    magic = struct.unpack_from("<I", image)[0]
    if magic not in (MH_MAGIC_64, MH_MAGIC):
        raise NotMachO("no Mach-O header")
    cputype, cpusubtype, filetype, ncmds, _ = struct.unpack_from("<iiIII", image, 4)
    name = CPU_NAMES.get(cputype, f"cpu {cputype:#x}")
    if name == "arm64" and (cpusubtype & 0xFF) == 2:
        name = "arm64e"
    info = {"arch": name, "filetype": filetype, "minos": None, "dylibs": [], "rpaths": [],
            "signed": False, "signature": None, "commands": set(), "image": image}
    offset = 32 if magic == MH_MAGIC_64 else 28
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, offset)
        if size < 8:
            raise NotMachO("broken load command")
        info["commands"].add(cmd)
        if cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", image, offset + 8)
            if platform == PLATFORM_MACOS:
                info["minos"] = version_text(minos)
        elif cmd == LC_VERSION_MIN_MACOSX:
            info["minos"] = version_text(struct.unpack_from("<I", image, offset + 8)[0])
        elif cmd in DYLIB_COMMANDS:
            name_offset = struct.unpack_from("<I", image, offset + 8)[0]
            raw = image[offset + name_offset:offset + size]
            info["dylibs"].append(raw.split(b"\0", 1)[0].decode("utf-8", "replace"))
        elif cmd == LC_RPATH:
            path_offset = struct.unpack_from("<I", image, offset + 8)[0]
            raw = image[offset + path_offset:offset + size]
            info["rpaths"].append(raw.split(b"\0", 1)[0].decode("utf-8", "replace"))
        elif cmd == LC_CODE_SIGNATURE:
            data_offset, data_size = struct.unpack_from("<II", image, offset + 8)
            info["signature"] = (data_offset, data_size)
            blob = image[data_offset:data_offset + 4]
            info["signed"] = data_size > 0 and len(blob) == 4 and \
                struct.unpack(">I", blob)[0] == CSMAGIC_EMBEDDED_SIGNATURE
        offset += size
    return info


def read_file(path):
    with open(path, "rb") as handle:
        data = handle.read()
    try:
        return [read_slice(data[offset:offset + size]) for offset, size in slices(data)]
    except (NotMachO, struct.error) as error:
        raise NotMachO(f"{path} is not a Mach-O executable ({error})") from None


def signature_problems(image, data_offset, data_size):
    """What does not match in an embedded code signature; empty when it holds."""
    if data_offset + data_size != len(image):
        return [f"{len(image) - data_offset - data_size} bytes follow the code signature, "
                "which must end the file"]
    blob = image[data_offset:]
    magic, length, count = struct.unpack_from(">III", blob)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > len(blob):
        return ["the code signature is no embedded-signature SuperBlob"]
    directories = []
    for index in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * index)
        if offset + 8 <= length and struct.unpack_from(">I", blob, offset)[0] == CSMAGIC_CODEDIRECTORY:
            directories.append(offset)
    if not directories:
        return ["the code signature has no CodeDirectory"]
    problems = []
    for offset in directories:
        (_, _, version, _, hash_offset, _, special_slots, code_slots, code_limit, hash_size,
         hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, offset)
        if hash_type not in CS_HASHES or CS_HASHES[hash_type][1] != hash_size:
            problems.append(f"a CodeDirectory uses the unknown hash type {hash_type}")
            continue
        hash_name = CS_HASHES[hash_type][0]
        if version >= 0x20300:
            code_limit_64 = struct.unpack_from(">Q", blob, offset + 56)[0]
            code_limit = code_limit_64 or code_limit
        if code_limit != data_offset:
            problems.append(f"the {hash_name} CodeDirectory covers {code_limit} bytes, but the "
                            f"signature begins at {data_offset}")
            continue
        page = 1 << page_shift if page_shift else code_limit
        pages = (code_limit + page - 1) // page
        if code_slots != pages:
            problems.append(f"the {hash_name} CodeDirectory lists {code_slots} pages, not {pages}")
            continue
        hashes = offset + hash_offset
        for number in range(pages):
            listed = blob[hashes + number * hash_size:hashes + (number + 1) * hash_size]
            actual = hashlib.new(hash_name, image[number * page:min((number + 1) * page, code_limit)])
            if actual.digest()[:hash_size] != listed:
                problems.append(f"page {number} (bytes {number * page}…) does not match its "
                                f"{hash_name} hash in the code signature")
                break
    if not any(CS_HASHES.get(struct.unpack_from(">B", blob, o + 37)[0], ("",))[0] == "sha256"
               for o in directories):
        problems.append("the code signature has no SHA-256 CodeDirectory")
    return problems


def version_tuple(text):
    return tuple(int(part) for part in (text or "0").split("."))


def start_problems(info):
    """What keeps current macOS from starting the slice."""
    arch, commands, problems = info["arch"], info["commands"], []
    if LC_UUID not in commands:
        problems.append(f"{arch}: no LC_UUID (dyld on macOS 26 refuses to start it)")
    if LC_MAIN not in commands:
        problems.append(f"{arch}: no LC_MAIN entry point")
    classic = commands & {LC_DYLD_INFO, LC_DYLD_INFO_ONLY}
    if LC_DYLD_CHAINED_FIXUPS in commands and version_tuple(info["minos"]) < (12,):
        problems.append(f"{arch}: imports as chained fixups, which a minimum macOS of "
                        f"{info['minos']} does not promise to read (use LC_DYLD_INFO_ONLY)")
    elif not classic and LC_DYLD_CHAINED_FIXUPS not in commands:
        problems.append(f"{arch}: no LC_DYLD_INFO_ONLY or LC_DYLD_CHAINED_FIXUPS for its imports")
    if arch == "arm64" and info["signed"]:
        for problem in signature_problems(info["image"], *info["signature"]):
            problems.append(f"arm64: {problem} (the kernel would kill it at start)")
    return problems


def slice_problems(infos):
    """A universal executable: exactly the two Mac slices, each an executable."""
    problems = []
    archs = sorted(info["arch"] for info in infos)
    if archs != ["arm64", "x86_64"]:
        problems.append(f"slices are {' '.join(archs)}, not exactly arm64 and x86_64")
    for info in infos:
        if info["filetype"] != MH_EXECUTE:
            problems.append(f"{info['arch']}: not an executable (file type {info['filetype']})")
    return problems


def release_problems(infos, min_macos, texts):
    problems = slice_problems(infos)
    for info in infos:
        arch = info["arch"]
        if info["minos"] != min_macos:
            problems.append(f"{arch}: minimum macOS is {info['minos']}, not {min_macos}")
        if info["dylibs"] != [LIBSYSTEM]:
            problems.append(f"{arch}: dynamic libraries are {info['dylibs']}, not only {LIBSYSTEM}")
        if arch == "arm64" and not info["signed"]:
            problems.append("arm64: no code signature (Apple Silicon would not run it)")
        problems.extend(start_problems(info))
        for text in texts:
            if text.encode() not in info["image"]:
                problems.append(f"{arch}: does not hold {text}")
    return problems


def universal_problems(infos):
    problems = slice_problems(infos)
    for info in infos:
        arch = info["arch"]
        if not info["signed"]:
            problems.append(f"{arch}: no code signature")
            continue
        problems.extend(f"{arch}: {problem}" for problem in
                        signature_problems(info["image"], *info["signature"]))
    return problems


def arm64_signature_problems(infos, kills):
    """The arm64 slice: there, signed, and its signature matching its bytes."""
    arm = [info for info in infos if info["arch"] == "arm64"]
    if not arm:
        return []
    if not arm[0]["signed"]:
        return [f"arm64: no code signature ({kills})"]
    return [f"arm64: {problem} ({kills})"
            for problem in signature_problems(arm[0]["image"], *arm[0]["signature"])]


def tool_problems(infos, min_macos):
    """ffmpeg or ffprobe as the package carries it: each failure one sentence."""
    problems = []
    archs = [info["arch"] for info in infos]
    if "arm64" not in archs:
        problems.append("has no arm64 slice: an Apple Silicon Mac without Rosetta cannot run it "
                        "(\"Bad CPU type in executable\")")
    if "x86_64" not in archs:
        problems.append("has no x86_64 slice: an Intel Mac cannot run it")
    for info in infos:
        if info["filetype"] != MH_EXECUTE:
            problems.append(f"{info['arch']}: not an executable (file type {info['filetype']})")
    problems.extend(arm64_signature_problems(infos, "Apple Silicon kills it at start"))
    for info in infos:
        arch = info["arch"]
        if LC_UUID not in info["commands"]:
            problems.append(f"{arch}: no LC_UUID (dyld on macOS 26 refuses to start it)")
        for library in info["dylibs"]:
            if not library.startswith(SYSTEM_FOLDERS):
                problems.append(f"{arch}: loads {library}, which is outside /usr/lib and "
                                "/System/Library, so a Mac without it cannot start the tool")
        if info["minos"] is None:
            problems.append(f"{arch}: names no minimum macOS")
        elif version_tuple(info["minos"]) > version_tuple(min_macos):
            problems.append(f"{arch}: needs macOS {info['minos']}, later than the package's "
                            f"{min_macos}")
        for what, markers in TOOL_CODECS:
            if not any(marker.encode() + b"\0" in info["image"] for marker in markers):
                shown = " or ".join(repr(marker) for marker in markers)
                problems.append(f"{arch}: {what} is not compiled in (no {shown} in its strings)")
    return problems


def is_macho(path):
    with open(path, "rb") as handle:
        head = handle.read(8)
    if len(head) < 8:
        return False
    magic, count = struct.unpack(">II", head)
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        return 0 < count < 64
    return struct.unpack("<I", head[:4])[0] in (MH_MAGIC_64, MH_MAGIC)


def inside(top, path):
    path = os.path.normpath(path)
    return path == top or path.startswith(top + os.sep)


def library_problems(info, top, folder):
    """Libraries a slice loads from outside the build `top` (its file in
    `folder`); /usr/lib and /System/Library are every Mac's own."""
    def place(name):
        for prefix, base in (("@loader_path", folder), ("@executable_path", top)):
            if name == prefix or name.startswith(prefix + "/"):
                return os.path.join(base, name[len(prefix) + 1:])
        return name

    def allowed(path):
        return path.startswith(SYSTEM_FOLDERS) or inside(top, path)

    arch, problems = info["arch"], []
    rpaths = [place(rpath) for rpath in info["rpaths"]]
    for rpath, given in zip(rpaths, info["rpaths"]):
        if not allowed(rpath):
            problems.append(f"{arch}: looks for libraries in {given}, outside the build")
    for library in info["dylibs"]:
        if library.startswith("@rpath/"):
            places = [os.path.join(rpath, library[len("@rpath/"):]) for rpath in rpaths]
        else:
            places = [place(library)]
        if not all(allowed(path) for path in places):
            problems.append(f"{arch}: loads {library} from outside the build")
    return problems


def build_macho_problems(top, program):
    """Every Mach-O file of the build: an arm64 slice whose signature holds,
    and only the build's own libraries and the system's."""
    top = os.path.normpath(os.path.abspath(top))
    problems = []
    for parent, dirs, files in os.walk(top):
        for name in sorted(files):
            path = os.path.join(parent, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path) or not os.path.isfile(path) or not is_macho(path):
                continue
            try:
                infos = read_file(path)
            except NotMachO:
                problems.append(f"{rel}: not a readable Mach-O file")
                continue
            if rel != program:
                if not any(info["arch"] == "arm64" for info in infos):
                    problems.append(f"{rel}: no arm64 slice, so Apple Silicon cannot load it")
                problems.extend(f"{rel}: {problem}" for problem in arm64_signature_problems(
                    infos, "macOS kills yt-dlp when it loads it"))
            for info in infos:
                problems.extend(f"{rel}: {problem}"
                                for problem in library_problems(info, top, parent))
    return problems


def tree_problems(top):
    """Entries of a folder that are neither files, folders nor links inside it."""
    problems = []
    real_top = os.path.realpath(top)
    for parent, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(parent, name)
            rel = os.path.relpath(path, top)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                target = os.readlink(path)
                resolved = os.path.realpath(path)
                if os.path.isabs(target):
                    problems.append(f"{rel}: a link to the absolute path {target}")
                elif resolved != real_top and not resolved.startswith(real_top + os.sep):
                    problems.append(f"{rel}: a link leading out of the folder ({target})")
                elif not os.path.exists(path):
                    problems.append(f"{rel}: a link leading nowhere ({target})")
            elif not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                problems.append(f"{rel}: neither a file, a folder nor a link")
    return problems


def directory_build_problems(top, program, test_only):
    problems = []
    path = os.path.join(top, program)
    if not os.path.isfile(path) or os.path.islink(path) or not os.access(path, os.X_OK):
        problems.append(f"no executable {program} at the top")
    else:
        try:
            infos = read_file(path)
            for info in infos:
                if info["arch"] not in ("arm64", "x86_64") or info["filetype"] != MH_EXECUTE:
                    problems.append(f"{program}: a {info['arch']} slice that is no macOS executable")
                elif info["arch"] == "arm64":
                    if not info["signed"]:
                        problems.append(f"{program}: arm64 without a code signature")
                    else:
                        problems.extend(f"{program}: arm64: {problem}" for problem in
                                        signature_problems(info["image"], *info["signature"]))
        except (NotMachO, OSError) as error:
            if not test_only:
                problems.append(f"{program}: {error}")
    internal = os.path.join(top, "_internal")
    if not os.path.isdir(internal) or os.path.islink(internal):
        problems.append("no _internal folder beside the program")
    problems += tree_problems(top)
    # Links are judged above; only a build without them is read further.
    return problems or build_macho_problems(top, program)


def report(name, problems, verdict):
    """Each problem on standard error, or the verdict when there is none; the exit status."""
    for problem in problems:
        print(f"{name}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{name}: {verdict}")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    archs = commands.add_parser("archs")
    archs.add_argument("file")
    universal = commands.add_parser("universal")
    universal.add_argument("file")
    release = commands.add_parser("release")
    release.add_argument("file")
    release.add_argument("--min-macos", default="11.0")
    release.add_argument("--contains", action="append", default=[])
    tool = commands.add_parser("tool")
    tool.add_argument("file")
    tool.add_argument("--min-macos", default="11.0")
    build = commands.add_parser("directory-build")
    build.add_argument("folder")
    build.add_argument("--program", default="yt-dlp_macos")
    build.add_argument("--test-only", action="store_true")
    args = parser.parse_args()
    if args.command == "directory-build":
        return report(args.folder, directory_build_problems(args.folder, args.program, args.test_only),
                      f"{args.program} beside _internal, no link leading out, every Mach-O "
                      "file signed for arm64 and loading only the build's and the system's libraries")
    try:
        infos = read_file(args.file)
    except (NotMachO, OSError) as error:
        print(error, file=sys.stderr)
        return 1
    if args.command == "archs":
        if any(info["filetype"] != MH_EXECUTE for info in infos):
            print(f"{args.file} is a Mach-O file but not an executable", file=sys.stderr)
            return 1
        print("\n".join(info["arch"] for info in infos))
        return 0
    if args.command == "universal":
        return report(args.file, universal_problems(infos),
                      "arm64 + x86_64 executables, each signature verified")
    if args.command == "tool":
        return report(args.file, tool_problems(infos, args.min_macos),
                      f"arm64 (signature verified) + x86_64, macOS {args.min_macos}+, "
                      "system libraries only, the worker's codecs compiled in")
    return report(args.file, release_problems(infos, args.min_macos, args.contains),
                  f"arm64 (signature verified) + x86_64, macOS {args.min_macos}+, "
                  f"only {LIBSYSTEM}, LC_UUID, LC_MAIN, imports that dyld of macOS {args.min_macos} reads")


if __name__ == "__main__":
    sys.exit(main())
