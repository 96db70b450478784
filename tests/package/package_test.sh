#!/usr/bin/env bash
# Unpacks the Mac package as a user would, double-clicks (runs) its
# install.command with a temporary HOME, and checks what got installed.
# usage: package_test.sh ZIP ORIGIN1 ORIGIN2 ORIGIN3
set -euo pipefail
zip=$1; shift
origins=("$@")
work=$(mktemp -d /tmp/vornelle-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0; failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
mode() { stat -c %a "$1"; }

mkdir -p "$work/unpacked" "$work/home/Downloads"
if command -v unzip >/dev/null; then
  unzip -q "$zip" -d "$work/unpacked"
else
  (cd "$work/unpacked" && cmake -E tar xf "$zip")
fi
pkg="$work/unpacked/Vornelle"
check "package layout" test -x "$pkg/vornelle-host" -a -x "$pkg/vornelle-client" -a -x "$pkg/install.command" -a \
  -x "$pkg/uninstall.command" -a \
  -s "$pkg/tools/yt-dlp" -a -s "$pkg/tools/amd64/ffmpeg" -a -s "$pkg/tools/amd64/ffprobe"

out=$(HOME="$work/home" "$pkg/install.command" </dev/null 2>&1) && status=0 || status=$?
check "install.command succeeds" test "$status" -eq 0
check "install.command says it worked" grep -q "Vornelle is installed." <<<"$out"
check "install.command says yt-dlp is kept current and how to stop it" \
  grep -q "yt-dlp is kept current.*tools-update-off" <<<"$out"
# The doctor's summary follows; only checks that need attention are listed.
# Any count of failures: a real tool slower than the doctor's limit on a
# loaded machine fails its row, and the doctor's own tests judge the rows.
summary='^(All [0-9]+ checks passed\.|[0-9]+ checks: [0-9]+ ok, [0-9]+ warnings?, [0-9]+ failures?\.)$'
check "install.command shows the doctor's summary" grep -Eq "$summary" <<<"$out"
check "install.command hides the passed checks" bash -c '! grep -q "^ok " <<<"$1"' _ "$out"

state="$work/home/Library/Application Support/Vornelle"
if [ -s "$pkg/tools/deno" ]; then
  check "deno installed" cmp -s "$pkg/tools/deno" "$state/bin/deno"
  check "deno mode 0700" test "$(mode "$state/bin/deno")" = 700
else
  check "install.command says YouTube needs Deno" grep -q "^This package has no Deno, which yt-dlp needs for YouTube" <<<"$out"
fi
for tool in yt-dlp ffmpeg ffprobe; do
  src="$pkg/tools/$tool"; [ "$tool" = yt-dlp ] || src="$pkg/tools/amd64/$tool"
  check "$tool installed" cmp -s "$src" "$state/bin/$tool"
  check "$tool mode 0700" test "$(mode "$state/bin/$tool")" = 700
done
check "host copy" cmp -s "$pkg/vornelle-host" "$state/vornelle-host"
check "host copy mode 0700" test "$(mode "$state/vornelle-host")" = 700

expected=$(printf '{"allowed_origins":["%s","%s","%s"],"description":"Vornelle for macOS","name":"com.quendra.video_downloader","path":"%s","type":"stdio"}' \
  "${origins[0]}" "${origins[1]}" "${origins[2]}" "$state/vornelle-host")
for browser in "Google/Chrome" "Microsoft Edge"; do
  manifest="$work/home/Library/Application Support/$browser/NativeMessagingHosts/com.quendra.video_downloader.json"
  check "$browser manifest bytes" test "$(cat "$manifest")" = "$expected"
  check "$browser manifest mode 0600" test "$(mode "$manifest")" = 600
done

# uninstall.command, double-clicked the same way, removes it all again; the
# user's videos stay; a second run finds nothing.
mkdir -p "$work/home/Movies"
echo "a video" >"$work/home/Movies/clip.mp4"
out=$(HOME="$work/home" "$pkg/uninstall.command" </dev/null 2>&1) && status=0 || status=$?
check "uninstall.command succeeds" test "$status" -eq 0
check "uninstall.command says it worked" grep -q "^Vornelle is uninstalled\.$" <<<"$out"
check "uninstall.command names the host it removed" grep -qF "removed  $state/vornelle-host (the host)" <<<"$out"
check "nothing of Vornelle is left" test "$(cd "$work/home" && find . | sort | tr '\n' ' ')" = \
  ". ./Downloads ./Library ./Library/Application Support ./Movies ./Movies/clip.mp4 "
check "the video stays" test "$(cat "$work/home/Movies/clip.mp4")" = "a video"
out=$(HOME="$work/home" "$pkg/uninstall.command" </dev/null 2>&1) && status=0 || status=$?
check "a second uninstall.command succeeds" test "$status" -eq 0
check "a second uninstall.command finds nothing" grep -q "^Nothing to remove: Vornelle is not installed\.$" <<<"$out"

# With a download running, uninstall.command asks; no answer changes nothing.
out=$(HOME="$work/home" "$pkg/install.command" </dev/null 2>&1) || echo "$out"
printf '%s' "$work/home/Movies" >"$state/0123456789abcdef0123456789abcdef.directory"
printf '{"state":"running"}' >"$state/0123456789abcdef0123456789abcdef.status"
before=$(cd "$work/home" && find . | sort)
out=$(HOME="$work/home" "$pkg/uninstall.command" </dev/null 2>&1) && status=0 || status=$?
check "uninstall.command with a running download ends with status 2" test "$status" -eq 2
check "uninstall.command says a download runs" grep -q "^1 download is running. Nothing was removed\.$" <<<"$out"
check "uninstall.command asks before stopping it" grep -q "Cancel the running downloads and remove Vornelle? \[y/N\]" <<<"$out"
check "without a yes nothing changes" test "$(cd "$work/home" && find . | sort)" = "$before"
out=$(HOME="$work/home" "$pkg/uninstall.command" <<<"y" 2>&1) && status=0 || status=$?
check "with a yes the download is stopped and Vornelle removed" test "$status" -eq 0
# (A record only: no worker runs it, as after a crash.)
check "the stopped download is named" grep -q "^stopped  download 0123456789abcdef0123456789abcdef: its worker had already ended$" <<<"$out"
check "the state folder is gone" test ! -e "$state"

# A failed check does not turn a successful installation into a failure.
mkdir -p "$work/home3"
out=$(HOME="$work/home3" "$pkg/install.command" </dev/null 2>&1) && status=0 || status=$?
check "installed despite a failed check" test "$status" -eq 0
check "the failed check is shown" grep -q "^FAIL  Downloads folder: .* does not exist" <<<"$out"
check "the failure is summed up" grep -Eq "^[0-9]+ checks: .* 1 failure\.$" <<<"$out"

# A package missing a tool: the user is told plainly, and nothing is installed.
rm -f "$pkg/tools/amd64/ffprobe"
mkdir -p "$work/home2"
out=$(HOME="$work/home2" "$pkg/install.command" </dev/null 2>&1) && status=0 || status=$?
check "incomplete package fails" test "$status" -eq 1
check "incomplete package names the tool" grep -q "Missing ffprobe. Extract the complete Vornelle ZIP and try again." <<<"$out"
check "incomplete package installs nothing" test ! -e "$work/home2/Library"
check "incomplete package runs no check" bash -c '! grep -q "Checking the setup" <<<"$1"' _ "$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
