#!/bin/bash
# Double-click this file in Finder to remove Vornelle from this Mac: the
# browser registrations, the host, the tools and the download records. Your
# videos stay. It says what it removed and what to do when something stayed.
cd "$(dirname "$0")" || exit 1
# Files unpacked from a downloaded ZIP carry the quarantine mark; the browsers
# would refuse to start a quarantined host, and macOS kills quarantined tools.
# Where Terminal may not read this folder (Files and Folders) xattr fails or
# leaves marks: then nothing from the package runs.
# (Without xattr this is no Mac, and nothing marks files.)
if command -v xattr >/dev/null; then
  xattr -dr com.apple.quarantine . 2>/dev/null || true
  if ! marks=$(xattr -r . 2>/dev/null) || grep -q 'com\.apple\.quarantine$' <<<"$marks"; then
    echo "Vornelle was not removed: macOS still marks files of this folder as downloaded"
    echo "(com.apple.quarantine), and Terminal could not remove the mark."
    echo "Do one of these, then open uninstall.command again:"
    echo "  - move the Vornelle folder into your home folder (in Finder: Go › Home), or"
    echo "  - allow Terminal in System Settings › Privacy & Security › Files and Folders."
    echo
    read -r -p "Press Return to close this window. " _ 2>/dev/null || true
    exit 1
  fi
fi

echo "Removing Vornelle…"
echo
output=$(./vornelle-host uninstall 2>&1) && status=0 || status=$?
if [ $status -eq 2 ]; then
  # Downloads are running: nothing was touched. Stop them only on a yes.
  echo "$output"
  echo
  answer=""
  printf "Cancel the running downloads and remove Vornelle? [y/N] "
  read -r answer 2>/dev/null || true
  echo
  if [[ $answer == [yY]* ]]; then
    output=$(./vornelle-host uninstall --stop-downloads 2>&1) && status=0 || status=$?
  else
    output="Nothing was removed. Run uninstall.command again when the downloads have finished."
  fi
fi
echo "$output"
echo
case $status in
  0) echo "Restart Google Chrome, Microsoft Edge or any other browser that used Vornelle."
     echo "Remove the Vornelle extension from the browser, and this folder, when you like." ;;
  2) ;;
  *) [ -n "$output" ] || echo "The uninstaller stopped without saying why."
     echo "Vornelle is not completely removed. Remove what is marked FAILED above in Finder,"
     echo "or double-click uninstall.command again." ;;
esac
echo
read -r -p "Press Return to close this window. " _ 2>/dev/null || true
exit $status
