#!/bin/bash
# Double-click this file in Finder to remove Vornelle from this Mac: the
# browser registrations, the host, the tools and the download records. Your
# videos stay. It says what it removed and what to do when something stayed.
cd "$(dirname "$0")" || exit 1
xattr -dr com.apple.quarantine . 2>/dev/null || true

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
