#!/usr/bin/env bash
# The host's main job, end to end, as the browser drives it: make a short
# sample video, serve it on 127.0.0.1, send the host a framed "download"
# request with an allowed origin, follow the download with a live progress
# bar until it is done, and say where the file landed.
# Sets up what is missing first (Debian packages when run as root, the build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { printf '\n== %s\n' "$*"; }

step "Checking the Debian packages"
scripts/install-deps.sh

step "Building the host and the client (build/)"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target vornelle-host vornelle-client

work=$(mktemp -d /tmp/vornelle-demo-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/home/Downloads"

step "Making a 10-second sample video with ffmpeg"
ffmpeg -loglevel error -f lavfi -i testsrc=duration=10:size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:duration=10 -vf noise=alls=20:allf=t \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/www/sample.mp4"
ls -l "$work/www/sample.mp4" | awk '{print "   " $5 " bytes"}'

step "Serving it on 127.0.0.1 (throttled so the progress is visible)"
coproc SERVER { exec python3 scripts/demo_server.py "$work/www" 3000000; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/sample.mp4"
echo "   $url"

step "Asking the host to download it (HOME=$work/home)"
export HOME="$work/home"
result=$(build/vornelle-client download "$url" --directory "$HOME/Downloads" \
  --title "Vornelle demo" --follow | tail -n 1)

file=$(printf '%s' "$result" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(iter(d.values())).get("files",[""])[0])')
if [ -n "$file" ] && [ -f "$file" ]; then
  step "Done"
  echo "   The video landed at: $file ($(stat -c %s "$file") bytes)"
  echo "   The host's state files are in: $HOME/Library/Application Support/Vornelle"
else
  step "The download did not finish"
  echo "   Last status: $result"
  exit 1
fi
