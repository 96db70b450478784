#!/usr/bin/env bash
# scripts/macho_check.py against Mach-O programs made here with the release's
# own Zig (scripts/mac-release.sh --print-zig sets it up the same way): a
# small universal program passes the release checks, and copies of it made
# wrong on purpose are each refused, with the reason named.
# usage: tests/package/macho_check_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/vornelle-macho-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
refused() {  # refused FILE REASON: the release checks fail on FILE and name REASON
  local out
  if out=$(python3 scripts/macho_check.py release "$1" 2>&1); then
    echo "accepted: $out"
    return 1
  fi
  grep -qF -- "$2" <<<"$out" || { echo "$out"; return 1; }
}

zig=$(scripts/mac-release.sh --print-zig | tail -n 1)
cache=${VORNELLE_MAC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornelle-mac}
export ZIG_GLOBAL_CACHE_DIR=$cache/zig-cache
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
for arch in arm64 x86_64; do
  target=$arch
  [ "$arch" = arm64 ] && target=aarch64
  "$zig" cc -target "$target-macos.11.0" -O1 "$work/hello.c" -o "$work/hello-$arch"
done
llvm-lipo-14 -create "$work/hello-arm64" "$work/hello-x86_64" -output "$work/hello"
check "a program as Zig links it passes" python3 scripts/macho_check.py release "$work/hello"

# Each fault is made in a copy of one slice by a small rewrite, then joined
# with the other slice as it came from the linker.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
LC_UUID, LC_MAIN, LC_DYLD_INFO_ONLY, LC_CODE_SIGNATURE = 0x1B, 0x80000028, 0x80000022, 0x1D

def commands(image):
    ncmds = struct.unpack_from("<I", image, 16)[0]
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, offset)
        yield offset, cmd, size
        offset += size

def without_command(image, wanted):
    """The image with one load command taken out, as a tool that drops it would."""
    image = bytearray(image)
    ncmds, sizeofcmds = struct.unpack_from("<II", image, 16)
    for offset, cmd, size in commands(image):
        if cmd == wanted:
            end = 32 + sizeofcmds
            image[offset:end] = image[offset + size:end] + bytes(size)
            struct.pack_into("<II", image, 16, ncmds - 1, sizeofcmds - size)
            return image
    raise SystemExit(f"no load command {wanted:#x}")

def replaced_command(image, wanted, new):
    """The image with one load command's bytes replaced by `new` (no longer)."""
    image = bytearray(image)
    ncmds, sizeofcmds = struct.unpack_from("<II", image, 16)
    for offset, cmd, size in commands(image):
        if cmd == wanted:
            end = 32 + sizeofcmds
            shrink = size - len(new)
            image[offset:end] = new + image[offset + size:end] + bytes(shrink)
            struct.pack_into("<I", image, 20, sizeofcmds - shrink)
            return image
    raise SystemExit(f"no load command {wanted:#x}")

def write(name, data):
    open(f"{work}/{name}", "wb").write(data)

arm = open(f"{work}/hello-arm64", "rb").read()
intel = open(f"{work}/hello-x86_64", "rb").read()
# A byte of code flipped after signing, in a page past the load commands.
flipped = bytearray(arm)
text = next(offset for offset, cmd, size in commands(arm) if cmd == LC_CODE_SIGNATURE)
sig_offset = struct.unpack_from("<I", arm, text + 8)[0]
flipped[sig_offset // 2] ^= 0x01
write("flipped-arm64", flipped)
write("no-uuid-x86_64", without_command(intel, LC_UUID))
write("no-uuid-arm64", without_command(arm, LC_UUID))
write("no-main-x86_64", without_command(intel, LC_MAIN))
# Imports as chained fixups (an empty LC_DYLD_CHAINED_FIXUPS in place of the dyld info).
write("chained-x86_64", replaced_command(intel, LC_DYLD_INFO_ONLY, struct.pack("<IIII", 0x80000034, 16, 0, 0)))
write("appended-arm64", arm + b"\0" * 16)
PY
join() {  # join ARM INTEL OUT
  llvm-lipo-14 -create "$work/$1" "$work/$2" -output "$work/$3"
}
join flipped-arm64 hello-x86_64 flipped
check "a flipped byte in a signed page is refused" \
  refused "$work/flipped" "does not match its sha256 hash in the code signature"
join hello-arm64 no-uuid-x86_64 no-uuid
check "a slice without LC_UUID is refused" refused "$work/no-uuid" "x86_64: no LC_UUID"
join no-uuid-arm64 hello-x86_64 no-uuid-signed
check "removing LC_UUID from a signed slice is refused for the UUID" \
  refused "$work/no-uuid-signed" "arm64: no LC_UUID"
check "… and for the page it changed" \
  refused "$work/no-uuid-signed" "page 0 (bytes 0…) does not match"
join hello-arm64 no-main-x86_64 no-main
check "a slice without LC_MAIN is refused" refused "$work/no-main" "x86_64: no LC_MAIN"
join hello-arm64 chained-x86_64 chained
check "chained fixups for macOS 11 are refused" refused "$work/chained" "imports as chained fixups"
join appended-arm64 hello-x86_64 appended
check "bytes after the signature are refused" refused "$work/appended" "16 bytes follow the code signature"

# ffmpeg and ffprobe: small files from tests/common/macho_fixture.py, a good
# universal one and one made wrong in each way the package refuses.
fixture() { python3 tests/common/macho_fixture.py "$@"; }
codecs=(--text "VideoToolbox H.264 Encoder" --text "VideoToolbox H.265 Encoder" --text "AAC encoder"
        --text libdav1d --text $'Invalid sync code\n' --text "Opus Decoder")
tool_refused() {  # tool_refused FILE SENTENCE: the tool check fails on FILE, saying SENTENCE
  local out
  if out=$(python3 scripts/macho_check.py tool "$1" 2>&1); then
    echo "accepted: $out"
    return 1
  fi
  grep -qF -- "$1: $2" <<<"$out" || { echo "$out"; return 1; }
}
fixture "$work/ff-good" "${codecs[@]}"
check "a universal, signed, self-contained ffmpeg with the codecs passes" \
  python3 scripts/macho_check.py tool "$work/ff-good"
while IFS='|' read -r name options sentence; do
  # shellcheck disable=SC2086
  fixture "$work/ff-$name" "${codecs[@]}" $options
  check "the tool check refuses $name" tool_refused "$work/ff-$name" "$sentence"
done <<'CASES'
homebrew|--dylib /usr/lib/libSystem.B.dylib --dylib /opt/homebrew/opt/ffmpeg/lib/libavcodec.61.dylib|arm64: loads /opt/homebrew/opt/ffmpeg/lib/libavcodec.61.dylib, which is outside /usr/lib and /System/Library
intel-only|--arch x86_64|has no arm64 slice: an Apple Silicon Mac without Rosetta cannot run it
arm-only|--arch arm64|has no x86_64 slice: an Intel Mac cannot run it
unsigned-arm64|--unsigned arm64|arm64: no code signature (Apple Silicon kills it at start)
changed-arm64|--flip arm64|arm64: page 1 (bytes 4096…) does not match its sha256 hash in the code signature
macos-13|--minos 13.0|x86_64: needs macOS 13.0, later than the package's 11.0
no-uuid|--no-uuid|x86_64: no LC_UUID (dyld on macOS 26 refuses to start it)
CASES
fixture "$work/ff-no-codecs" --text "AAC encoder"
for what in "the H.264 encoder h264_videotoolbox" "the HEVC encoder hevc_videotoolbox" \
  "the AV1 decoder libdav1d" "a VP9 decoder (vp9 or libvpx-vp9)" "an Opus decoder (opus or libopus)"; do
  check "the tool check names $what when it is missing" \
    tool_refused "$work/ff-no-codecs" "arm64: $what is not compiled in"
done
check "… and not the AAC encoder it has" \
  bash -c '! python3 scripts/macho_check.py tool "$1" 2>&1 | grep -q "AAC encoder (aac"' _ "$work/ff-no-codecs"
# The signature and library rules on real linker output: Zig's program
# lacks only the codecs.
check "Zig's universal program fails the tool check for its codecs alone" bash -c \
  'test "$(python3 scripts/macho_check.py tool "$1" 2>&1 | grep -vc "is not compiled in")" -eq 0' _ "$work/hello"

# yt-dlp's directory build: every Mach-O file in it, as macOS loads it.
build_with() {  # build_with NAME FIXTURE-OPTIONS...: a build whose _internal holds one library
  local build=$work/build-$1
  shift
  mkdir -p "$build/_internal/lib-dynload"
  fixture "$build/yt-dlp_macos"
  chmod 755 "$build/yt-dlp_macos"
  fixture "$build/_internal/lib-dynload/_ssl.cpython-313-darwin.so" --kind bundle \
    --dylib /usr/lib/libSystem.B.dylib --dylib @rpath/libssl.3.dylib --rpath @loader_path/..
  fixture "$build/_internal/libssl.3.dylib" --kind dylib "$@"
  echo "$build"
}
build_refused() {  # build_refused BUILD SENTENCE
  local out
  if out=$(python3 scripts/macho_check.py directory-build "$1" 2>&1); then
    echo "accepted: $out"
    return 1
  fi
  grep -qF -- "$1: _internal/libssl.3.dylib: $2" <<<"$out" || { echo "$out"; return 1; }
}
check "a build whose libraries are signed and its own passes" \
  python3 scripts/macho_check.py directory-build "$(build_with good)"
check "a build with an unsigned arm64 library is refused" \
  build_refused "$(build_with unsigned --unsigned arm64)" "arm64: no code signature (macOS kills yt-dlp when it loads it)"
check "a build with a changed arm64 library is refused" \
  build_refused "$(build_with changed --flip arm64)" "arm64: page 1 (bytes 4096…) does not match"
check "a build with an Intel-only library is refused" \
  build_refused "$(build_with intel --arch x86_64)" "no arm64 slice, so Apple Silicon cannot load it"
check "a build whose library loads Homebrew's is refused" \
  build_refused "$(build_with homebrew --dylib /opt/homebrew/lib/libcrypto.3.dylib)" \
  "arm64: loads /opt/homebrew/lib/libcrypto.3.dylib from outside the build"
check "a build whose library climbs out by @loader_path is refused" \
  build_refused "$(build_with climbing --dylib @loader_path/../../../libz.dylib)" \
  "x86_64: loads @loader_path/../../../libz.dylib from outside the build"
check "a build whose library looks for libraries outside is refused" \
  build_refused "$(build_with rpath --rpath /usr/local/lib)" \
  "arm64: looks for libraries in /usr/local/lib, outside the build"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
