// yt-dlp in the state folder's bin/, and how a new one takes its place.
//
// yt-dlp ships as a PyInstaller "onedir" build: the program beside an
// _internal folder that holds Python and the libraries. PyInstaller's
// bootloader finds that folder from its own executable's path with every
// symbolic link resolved (bootloader/src/pyi_main.c: on macOS
// _pyi_resolve_executable_macos takes _NSGetExecutablePath and realpath();
// on Linux _pyi_resolve_executable_posix reads /proc/self/exe, which the
// kernel gives resolved), then looks in that path's folder for the contents
// folder (_internal). A macOS folder ending in ".app/Contents/MacOS" would
// send it to Contents/Frameworks; ours never does. So the program may be
// started through a symbolic link, but never through a hard link or a copy,
// which would leave _internal out of its sight. Hence:
//
//   bin/yt-dlp           what everyone runs (findTool): a relative symbolic
//                        link "yt-dlp-<version>-<hex>/yt-dlp_macos" to the
//                        current directory build, or, as installs made
//                        before had it (and a package may still ship it),
//                        the one-file build itself
//   bin/yt-dlp.previous  the same for the one before, for --rollback
//   bin/yt-dlp-<version>-<hex>/   a directory build: yt-dlp_macos, _internal/
//
// A build becomes current by one rename (a new link over bin/yt-dlp), so a
// crash at any moment leaves bin/yt-dlp naming a whole, runnable yt-dlp.
// Build folders that neither name points at are removed by the next
// install, unless a run of yt-dlp still uses them (build_use.h). On Linux (the tests) the program
// is yt-dlp_linux.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr const char* kYtDlpName = "yt-dlp";
inline constexpr const char* kYtDlpPreviousName = "yt-dlp.previous";
inline constexpr const char* kContentsFolder = "_internal";

// The program inside a directory build: "yt-dlp_macos" on macOS, else
// "yt-dlp_linux"; its release is that name with ".zip".
std::string_view directoryBuildProgram();
std::string directoryBuildAsset();

// <stateDir>/bin/yt-dlp and <stateDir>/bin/yt-dlp.previous.
std::string ytdlpPath(const std::string& stateDir);
std::string previousYtDlpPath(const std::string& stateDir);

// Whether `folder` holds a directory build: the program, a regular file
// with an execute bit, and the _internal folder, neither a link.
Status checkDirectoryBuild(const std::string& folder);

// The version in the name of the directory build that `path` (bin/yt-dlp)
// links to, or whose own program it is (bin/yt-dlp-<version>-<hex>/…, as a
// run that holds its build starts it), as the updater named it; "" for a
// single file or any other path.
std::string buildVersion(const std::string& path);

// What bin/yt-dlp (or .previous) is, for the doctor and the tests.
enum class YtdlpBuild { none, singleFile, directory };
YtdlpBuild buildAt(const std::string& path);
std::string_view buildName(YtdlpBuild build);  // "directory build", "single file", "none"

// Makes the checked directory build in `unpacked` (a folder on bin/'s file
// system: the state folder) current: one rename moves the folder into bin/
// (its files keep their identity); then, every new name made first (the
// new link, a second name of what bin/yt-dlp is now, one of the present
// .previous), one rename makes the current one .previous and one rename
// puts the new link over bin/yt-dlp. When that last one fails, .previous is
// put back and the new folder removed: nothing changed. Then the builds
// that neither name are removed, unless in use (build_use.h). Callers hold
// the update lock.
Status installDirectoryBuild(const std::string& stateDir, const std::string& unpacked,
                             const std::string& version);

// Whether bin/yt-dlp.previous is something to go back to: a program that is
// there, and not the one in place. Fails with the sentence that says why not.
Status rollbackTarget(const std::string& stateDir);
// bin/yt-dlp.previous back as bin/yt-dlp, and what was current as the new
// .previous, when rollbackTarget allows it; every name stays whole
// throughout, and a failure at any step leaves both as they were.
Status swapWithPrevious(const std::string& stateDir);

// The verified SHA-256 of the release archive a build was unpacked from,
// kept in its folder (`unpacked`, before installDirectoryBuild), and that of
// the build bin/yt-dlp names now ("" for a single file, or none kept).
inline constexpr const char* kReleaseSumName = "vornelle-release.sha256";
Status keepReleaseSum(const std::string& unpacked, const std::string& sha256);
std::string installedReleaseSum(const std::string& stateDir);
// The same for the build in place, found to be of the verified release's
// version; nothing for a single file.
Status keepInstalledReleaseSum(const std::string& stateDir, const std::string& sha256);

// Removes the build folders in bin/ that neither bin/yt-dlp nor
// bin/yt-dlp.previous points at (older versions, and one an install killed
// before its switch left behind) and the second names a killed switch left.
void removeUnusedBuilds(const std::string& stateDir);

}  // namespace vornelle
