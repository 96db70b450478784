// `uninstall`: removes what `install`, the host and its workers put on the
// Mac, and nothing else. Our manifest (a file whose "name" is ours) from every
// browser of the installer's table; the host copy and the "bin" folder; the
// leftovers of downloads and saves that no longer run (as the doctor
// recognises them); the state folder's records, locks, cookie and temporary
// files; the state folder itself once it is empty. A user's videos and every
// file that is not ours stay, and the report names what stayed and why.
//
// While downloads run it changes nothing, unless asked to stop them first:
// each gets a cancel marker, and a worker still there a few seconds later is
// killed with its yt-dlp process group. An update of yt-dlp that runs would
// put bin/ back: it is waited for, a minute at most, and no other starts
// until the end; one still running then keeps bin/ and its own files, and
// the report says so (exit status 1), never "uninstalled".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vornelle {

struct UninstallItem {
  std::string path;
  std::string note;  // what it was, why it stayed, or the error
};

struct UninstallReport {
  size_t running = 0;  // downloads running that kept the uninstaller from acting
  // An update of yt-dlp ran on past the wait: bin/ and its files were kept.
  bool updateRunning = false;
  std::vector<UninstallItem> stopped;
  std::vector<UninstallItem> removed;
  std::vector<UninstallItem> kept;
  std::vector<UninstallItem> failed;
};

// `progress`, when given, is told of a wait for an update.
UninstallReport uninstall(const std::string& home, const std::string& stateDir, bool stopDownloads,
                          std::FILE* progress = nullptr);

// The exit statuses: everything ours removed, or nothing was there (0); some
// of it could not be removed, or an update kept bin/ (1); downloads run and
// nothing was done (2).
inline constexpr int kUninstallIncomplete = 1;
inline constexpr int kUninstallDownloadsRunning = 2;

// Prints one line per item and a closing sentence; returns the exit status.
int printUninstallReport(const UninstallReport& report, std::FILE* out);

}  // namespace vornelle
