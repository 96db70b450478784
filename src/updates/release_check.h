// Whether a downloaded yt-dlp release may be installed. The release's
// SHA2-256SUMS must carry a valid signature of the built-in key, the
// platform's file must match its line there, and the program unpacked from
// it, once it may run, must name yt-dlp's stable channel in its -v header. Each
// check fails with a sentence for the user.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr const char* kSumsName = "SHA2-256SUMS";
inline constexpr const char* kSignatureName = "SHA2-256SUMS.sig";

// The release file for this platform, yt-dlp's directory build:
// "yt-dlp_macos.zip" on macOS, else "yt-dlp_linux.zip".
std::string_view releaseAssetName();

// The checksum, in lower-case hex, on the line of `sums` that names `asset`:
// "<64 hex digits>  <name>", or "<64 hex digits> *<name>" in binary mode,
// either case of hex, a CR before the line end allowed. A name listed twice
// must carry the same sum both times.
Result<std::string> checksumFor(std::string_view sums, std::string_view asset);
// The SHA-256 of a file's content, in lower-case hex.
Result<std::string> fileSha256(const std::string& path);
// `sums` signed by the built-in release key; `signature` is the detached
// signature, binary or ASCII-armoured.
Status checkReleaseSignature(const std::string& sums, const std::string& signature);
// yt-dlp's -v header names the channel it was built for and where:
// "[debug] yt-dlp version stable@<version> from yt-dlp/yt-dlp [<commit>] …".
// Nightly and master builds are signed alike, so only this line tells them
// apart. `program` runs in `workingDirectory`.
Status checkStableChannel(const std::string& program, const std::string& version,
                          const std::string& workingDirectory);

}  // namespace vornelle
