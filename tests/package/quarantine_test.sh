#!/usr/bin/env bash
# install.command and uninstall.command where the quarantine mark stays (as
# when Terminal may not read the folder): a stand-in `xattr` first on PATH
# either fails or leaves the mark, and each script then stops, runs nothing
# from the package and says what to do. With an `xattr` that removes the
# mark, each runs the package's host as usual.
# usage: tests/package/quarantine_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/vornelle-quarantine-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

# The package: the two scripts as shipped, and stand-ins for everything they
# could run from it, each leaving a record when it runs.
pkg=$work/Vornelle
mkdir -p "$pkg/tools/yt-dlp/_internal" "$work/home"
cp package/install.command package/uninstall.command "$pkg/"
for program in vornelle-host vornelle-client tools/yt-dlp/yt-dlp_macos; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/ran"\n' "$program" "$work" >"$pkg/$program"
  chmod 755 "$pkg/$program"
done

# Three stand-ins for macOS's xattr, each recording its arguments.
shim() {  # shim NAME BODY: $work/NAME/xattr running BODY
  mkdir -p "$work/$1"
  printf '#!/bin/sh\necho "$*" >>"%s/xattr-calls"\n%s\n' "$work" "$2" >"$work/$1/xattr"
  chmod 755 "$work/$1/xattr"
}
# Terminal refused the folder: every call fails.
shim failing 'echo "xattr: [Errno 1] Operation not permitted: ./vornelle-host" >&2; exit 1'
# The removal "succeeds" but the mark stays.
shim leaving 'case "$1" in -dr) exit 0 ;; esac; echo "./vornelle-host: com.apple.quarantine"; echo "./tools/yt-dlp/yt-dlp_macos: com.apple.quarantine"'
# A Mac where it works: only the provenance mark, which stays, is left.
shim working 'case "$1" in -dr) exit 0 ;; esac; echo "./vornelle-host: com.apple.provenance"'

run() {  # run SHIM SCRIPT: the script as a double-click runs it, with SHIM's xattr
  rm -f "$work/ran" "$work/xattr-calls"
  out=$(PATH="$work/$1:$PATH" HOME="$work/home" "$pkg/$2" </dev/null 2>&1) && status=0 || status=$?
}

for script in install.command uninstall.command; do
  case $script in
    install.command) said="Vornelle was not installed: macOS still marks files of this folder as downloaded" ;;
    *) said="Vornelle was not removed: macOS still marks files of this folder as downloaded" ;;
  esac
  for shimmed in failing leaving; do
    run "$shimmed" "$script"
    check "$script with a $shimmed xattr fails" test "$status" -ne 0
    check "$script with a $shimmed xattr runs nothing from the package" test ! -e "$work/ran"
    check "$script with a $shimmed xattr tried to remove the marks" grep -qx -- "-dr com.apple.quarantine ." "$work/xattr-calls"
    check "$script with a $shimmed xattr says so" grep -qF "$said" <<<"$out"
    check "$script with a $shimmed xattr says to move the folder into the home folder" \
      grep -qF "move the Vornelle folder into your home folder" <<<"$out"
    check "$script with a $shimmed xattr says to allow Terminal in Files and Folders" \
      grep -qF "allow Terminal in System Settings › Privacy & Security › Files and Folders" <<<"$out"
  done
  run working "$script"
  check "$script with a working xattr runs the package's host" grep -q "^vornelle-host " "$work/ran"
  check "$script with a working xattr does not stop for the quarantine" bash -c '! grep -qF "$1" <<<"$2"' _ "$said" "$out"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
