// Asking a program about itself: the first line of `--version`, whether it
// is a version, the order of versions, and yt-dlp's -v header. The updater, the installer, the
// doctor and the JavaScript runtime use it; none of it updates anything.
// A program asked is stopped, with its children, at its time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/subprocess.h"

namespace vornelle {

// Runs a program in a process group of its own, which a signal that ends
// us (termination.h) kills too, and kills the group at `limit`.
Result<RunResult> runEndingWithUs(ProcessOptions options, std::chrono::seconds limit);

// The first line `program --version` prints. Fails with the reason: a
// time-out, an exit status, a signal.
Result<std::string> versionLine(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory = "");
// Digits in dot-separated groups ("2025.11.12"), at most 40 characters.
bool isDottedVersion(std::string_view text);
// What `program --version` prints (its first line) when it is a version:
// digits in dot-separated groups. Fails with the reason.
Result<std::string> toolVersion(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory = "");
// Compares dot-separated numbers group by group; a missing group is lower
// ("2026.11.30" < "2026.11.30.1"). Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);
// The higher of two versions by compareVersions (`a` when equal).
std::string higherVersion(const std::string& a, const std::string& b);

// What yt-dlp's -v header (its standard error) says after `prefix` on the
// first line that begins with it, such as "[debug] JS runtimes: ", without
// trailing blanks or CR; nothing without such a line.
std::optional<std::string_view> verboseLine(std::string_view output, std::string_view prefix);

}  // namespace vornelle
