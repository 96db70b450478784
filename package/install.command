#!/bin/bash
# Double-click this file in Finder to install Vornelle for Chrome and Edge.
# It runs the host's installer from this folder and says whether it worked.
cd "$(dirname "$0")" || exit 1
# Files unpacked from a downloaded ZIP carry the quarantine mark; the browsers
# would refuse to start a quarantined host.
xattr -dr com.apple.quarantine . 2>/dev/null || true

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
