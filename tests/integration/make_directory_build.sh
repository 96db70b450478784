#!/usr/bin/env bash
# Makes the tests' stand-in for yt-dlp's directory build (yt-dlp_linux.zip):
# the real newest yt-dlp, as scripts/fetch-test-tools.sh lays it out, with
# its Python package (compiled ahead, as PyInstaller ships it) in
# _internal/ and, beside it, a launcher that finds _internal the way
# PyInstaller's bootloader does: from its own path with every symbolic link
# resolved (src/updates/ytdlp_layout.h). Started through a hard link or a copy
# elsewhere, it finds none and fails, as the real build would.
#
# usage: make_directory_build.sh NEWEST-YT-DLP OUT.zip
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 NEWEST-YT-DLP OUT.zip" >&2; exit 2; }
wrapper=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
package=$(cd "$(dirname "$wrapper")/.." && pwd)/usr/lib/python3/dist-packages/yt_dlp
[ -f "$package/__main__.py" ] || { echo "make_directory_build: no yt_dlp package at $package" >&2; exit 1; }
stage=$(mktemp -d "${TMPDIR:-/tmp}/directory-build-XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/_internal"
cp -R "$package" "$stage/_internal/yt_dlp"
find "$stage/_internal" -name __pycache__ -prune -exec rm -rf {} +
/usr/bin/python3 -m compileall -q -j 0 "$stage/_internal" >/dev/null
cat >"$stage/yt-dlp_linux" <<'LAUNCHER'
#!/bin/sh
# PyInstaller's rule: _internal lies beside the program's own path with
# every link resolved.
self=$(readlink -f -- "$0") || exit 255
home=${self%/*}/_internal
if [ ! -d "$home" ]; then
  echo "[PYI-$$:ERROR] Failed to find the contents folder beside $self" >&2
  exit 255
fi
PYTHONPATH=$home PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -P -m yt_dlp "$@"
LAUNCHER
chmod 755 "$stage/yt-dlp_linux"
mkdir -p "$(dirname "$out")"
/usr/bin/python3 "$here/../common/zip_tool.py" folder "$out.new" "$stage"
mv -f "$out.new" "$out"
