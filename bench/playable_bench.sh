#!/usr/bin/env bash
# Time to a video a Mac plays, for a 30-second 1080p clip that a local site
# offers as H.264, VP9 and AV1 with AAC and Opus (DASH): the host (request,
# worker, yt-dlp, check, placement) against yt-dlp alone with its own MP4
# preset (-t mp4), on the same server. Then a clip offered only as VP9 and
# Opus: the host's conversion against ffmpeg alone with the same arguments,
# in time and size. Prints farm-bench's figures; none of it is a test.
# Usage: bench/playable_bench.sh YT-DLP [RUNS] [FFPROBE]
#   YT-DLP: the newest yt-dlp (-t needs 2025 or later). FFPROBE: the host's
#   check; by default a self-contained one, as the Mac package's is
#   (scripts/fetch-test-tools.sh --ffprobe), else Debian's.
# The host and client come from build/ (scripts/test.sh builds them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
ytdlp=${1:?usage: bench/playable_bench.sh YT-DLP [RUNS]}
runs=${2:-3}
ffprobe=${3:-$(scripts/fetch-test-tools.sh --ffprobe 2>/dev/null | sed -n 's/^VORNELLE_BENCH_FFPROBE=//p')}
ffprobe=${ffprobe:-/usr/bin/ffprobe}
echo "== the host checks with $ffprobe"
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ff() { ffmpeg -v error -y "$@"; }
src=(-f lavfi -i testsrc2=duration=30:size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:duration=30 -shortest)
echo "== making the streams (30 s, 1080p)"
ff "${src[@]}" -map 0:v -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 "$work/h264.mp4"
ff "${src[@]}" -map 0:v -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 4M -g 30 "$work/vp9.mp4"
ff "${src[@]}" -map 0:v -c:v libsvtav1 -preset 12 -pix_fmt yuv420p -g 30 "$work/av1.mp4" 2>/dev/null
ff "${src[@]}" -map 1:a -c:a aac "$work/aac.m4a"
ff "${src[@]}" -map 1:a -c:a libopus -b:a 96k "$work/opus.mp4"
site=$work/site
dash() {  # dash NAME FILE...
  local name=$1 args=() maps=() sets="" i=0
  shift
  mkdir -p "$site/$name"
  for f in "$@"; do
    args+=(-i "$work/$f")
    maps+=(-map "$i")
    sets+="${sets:+ }id=$i,streams=$i"
    i=$((i + 1))
  done
  ff "${args[@]}" "${maps[@]}" -c copy -f dash -seg_duration 2 -adaptation_sets "$sets" \
    "$site/$name/manifest.mpd"
}
dash all h264.mp4 vp9.mp4 av1.mp4 aac.m4a opus.mp4
dash vp9 vp9.mp4 opus.mp4

python3 tests/e2e/serve.py "$site" >"$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$work/port")"

# The host with a HOME of its own: the given yt-dlp and Debian's ffmpeg in
# bin/, as yt-dlp alone has them. For the second comparison only, an ffmpeg
# that logs its arguments (a shell in front of each of yt-dlp's ffmpeg runs
# would cost the host a few milliseconds that yt-dlp alone does not pay).
home=$work/home
state="$home/Library/Application Support/Vornelle"
mkdir -p "$state/bin" "$home/Movies"
# yt-dlp as an update installs it: bin/yt-dlp links into a build folder
# named for its release, which tells the worker what the release can do.
build="yt-dlp-$("$ytdlp" --version)-0123456789abcdef"
mkdir -p "$state/bin/$build/_internal"
ln -s "$ytdlp" "$state/bin/$build/yt-dlp_linux"
ln -s "$build/yt-dlp_linux" "$state/bin/yt-dlp"
ln -s "$ffprobe" "$state/bin/ffprobe"
ln -s /usr/bin/ffmpeg "$state/bin/ffmpeg"
printf '#!/bin/sh\nfor a; do printf "%%s\\n" "$a"; done > "%s/ffmpeg.args"\nexec /usr/bin/ffmpeg "$@"\n' \
  "$work" >"$work/ffmpeg-logging"
chmod 0755 "$work/ffmpeg-logging"
# The request through the client as a browser sends it; then the record is
# looked at every 10 ms (the client's --follow draws only twice a second),
# so that the time ends when the video has its name and its "done" record.
cat >"$work/host.sh" <<EOF
#!/bin/sh
rm -f "$home/Movies/"*
id=\$(HOME="$home" "$root/build/vornelle-client" --host "$root/build/vornelle-host" \
  download "\$1" --directory "$home/Movies" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')
[ -n "\$id" ] || exit 1
# One grep a look, so that the look itself costs little.
while :; do
  case \$(grep -o '"state":"[a-z]*"' "$state/\$id.status" 2>/dev/null) in
    *done*) exit 0 ;;
    *error* | *cancelled*) exit 1 ;;
  esac
  sleep 0.01
done
EOF
cat >"$work/alone.sh" <<EOF
#!/bin/sh
rm -rf "$work/alone" && mkdir "$work/alone" && cd "$work/alone" &&
exec "$ytdlp" --ignore-config -q -t mp4 --ffmpeg-location /usr/bin -o 'video.%(ext)s' "\$1"
EOF
chmod 0755 "$work/host.sh" "$work/alone.sh"

echo "== H.264, VP9, AV1 with AAC, Opus: the host against yt-dlp -t mp4"
farm-bench -n "$runs" --timeout 900 --vs "$work/alone.sh $base/all/manifest.mpd" -- \
  "$work/host.sh" "$base/all/manifest.mpd"
ls -l "$home/Movies"

echo "== VP9 and Opus only: the host's whole download with its conversion"
ln -sf "$work/ffmpeg-logging" "$state/bin/ffmpeg"
farm-bench -n "$runs" --timeout 900 -- "$work/host.sh" "$base/vp9/manifest.mpd"
ls -l "$home/Movies"
# The conversion alone: ffmpeg with the arguments the worker gave it, on the
# file yt-dlp made (downloaded once more, merged as the worker has it).
mkdir -p "$work/merged" && (cd "$work/merged" &&
  "$ytdlp" --ignore-config -q --ffmpeg-location /usr/bin -o 'video.%(ext)s' \
    --merge-output-format mp4/webm/mkv "$base/vp9/manifest.mpd")
merged=$(ls "$work/merged"/video.*)
mapfile -t args <"$work/ffmpeg.args"
for i in "${!args[@]}"; do
  case "${args[$i]}" in
    file:*.mp4) [ "$i" -eq $((${#args[@]} - 1)) ] && args[$i]="file:$work/alone-converted.mp4" ;;
    file:*) args[$i]="file:$merged" ;;
  esac
  [ "${args[$i]}" = -progress ] && args[$((i + 1))]=/dev/null
done
echo "== VP9 and Opus only: ffmpeg alone with the same arguments"
farm-bench -n "$runs" --timeout 900 -- /usr/bin/ffmpeg "${args[@]}"
ls -l "$work/alone-converted.mp4"
