#!/bin/bash
# Double-click this file in Finder to install Vornelle for Chrome and Edge.
# It runs the host's installer from this folder and says whether it worked.
cd "$(dirname "$0")" || exit 1
# Files unpacked from a downloaded ZIP carry the quarantine mark; the browsers
# would refuse to start a quarantined host, and macOS kills quarantined tools.
# Where Terminal may not read this folder (Files and Folders) xattr fails or
# leaves marks: then nothing from the package runs.
# (Without xattr this is no Mac, and nothing marks files.)
if command -v xattr >/dev/null; then
  xattr -dr com.apple.quarantine . 2>/dev/null || true
  if ! marks=$(xattr -r . 2>/dev/null) || grep -q 'com\.apple\.quarantine$' <<<"$marks"; then
    echo "Vornelle was not installed: macOS still marks files of this folder as downloaded"
    echo "(com.apple.quarantine), and Terminal could not remove the mark."
    echo "Do one of these, then open install.command again:"
    echo "  - move the Vornelle folder into your home folder (in Finder: Go › Home), or"
    echo "  - allow Terminal in System Settings › Privacy & Security › Files and Folders."
    echo
    read -r -p "Press Return to close this window. " _ 2>/dev/null || true
    exit 1
  fi
fi

echo "Installing Vornelle…"
if said=$(./vornelle-host install 2>&1); then
  echo
  echo "Vornelle is installed."
  # What the installer wants known, such as a package without Deno.
  [ -z "$said" ] || echo "$said"
  echo "Restart Google Chrome or Microsoft Edge, then use the Vornelle extension as usual."
  echo "yt-dlp is kept current by itself (releases signed by yt-dlp, checked once a day); to stop that: touch ~/Library/Application\\ Support/Vornelle/tools-update-off"
  status=0
  # The setup as the browsers will see it: the findings that need attention
  # and the summary. They inform; the installation's outcome stays as above.
  if [ -x ./vornelle-client ]; then
    echo
    echo "Checking the setup:"
    ./vornelle-client doctor 2>&1 | grep -v '^ok ' || true
  fi
else
  echo
  echo "Vornelle could not be installed:"
  echo "  ${said:-the installer stopped without saying why}"
  echo "Unpack the complete Vornelle ZIP again and double-click install.command in the new folder."
  status=1
fi
echo
read -r -p "Press Return to close this window. " _ 2>/dev/null || true
exit $status
