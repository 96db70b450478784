/*
 * Each link in the trust of a yt-dlp release is a function here, and the caller supplies their
 * order. In tools_update.cc the signature over the sums text is checked first, then checksumFor
 * takes the archive's sum from that same text, and fileSha256 of the fetched archive is compared
 * with it. checkStableChannel comes last because it runs the unpacked program, which the earlier
 * checks must have passed by then. Nothing is carried from one check to the next except through
 * arguments and results.
 */
#include "updates/release_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/subprocess.h"
#include "updates/digest.h"
#include "updates/openpgp.h"
#include "updates/tool_version.h"
#include "updates/tools_settings.h"
#include "updates/ytdlp_layout.h"

namespace vornelle {
namespace {

// Empty text passes, so the caller has to fix the length itself.
bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return true;
}

// Sums are compared as plain strings, so both sides must use one case; "AB12" becomes "ab12".
std::string lowerHex(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::string_view releaseAssetName() {
  // Built on the first call and kept until the program ends, so the returned view stays valid.
  static const std::string asset = directoryBuildAsset();
  return asset;
}

Result<std::string> checksumFor(std::string_view sums, std::string_view asset) {
  std::optional<std::string> found;
  while (!sums.empty()) {
    const size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    // A last line without a newline uses up all that remains, which ends the loop.
    sums.remove_prefix(end == std::string_view::npos ? sums.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 67 is 64 digits, two separator characters and a name of at least one. Testing the size first
    // keeps line[64] and line[65] in range.
    if (line.size() < 67 || !isHex(line.substr(0, 64)) || line[64] != ' ') continue;
    if (line[65] != ' ' && line[65] != '*') continue;
    if (line.substr(66) != asset) continue;
    const std::string sum = lowerHex(line.substr(0, 64));
    // The search goes on after a match so that a later, contradicting line is noticed. Both sums
    // are lower-case by now, so a difference in case alone is no conflict.
    if (found && *found != sum) {
      return Error(std::string(kSumsName) + " names " + std::string(asset) + " twice.");
    }
    found = sum;
  }
  if (!found) return Error(std::string(kSumsName) + " has no line for " + std::string(asset) + ".");
  return *found;
}

Result<std::string> fileSha256(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fd.error();
  auto digest = MessageDigest::start(MBEDTLS_MD_SHA256);
  if (!digest) return Error("SHA-256 is not available.");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Read 64 KiB at a time, so a large archive is never held in memory whole; an interrupted read
    // is simply repeated.
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) break;
    VN_TRY(digest->update(std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  auto sum = digest->finish();
  if (!sum) return sum.error();
  return hexEncode(*sum);
}

Status checkReleaseSignature(const std::string& sums, const std::string& signature) {
  auto armouredKey = openpgp::dearmor(toolsSettings::signingKey());
  if (!armouredKey) return Error("The built-in release key is damaged.");
  auto key = openpgp::readPublicKey(*armouredKey);
  if (!key) return Error("The built-in release key is damaged.");
  std::string packets = signature;
  // Armour is recognised only at the very first byte; anything else is read as binary packets.
  if (signature.rfind("-----BEGIN PGP SIGNATURE-----", 0) == 0) {
    auto bytes = openpgp::dearmor(signature);
    if (!bytes) return Error(std::string(kSignatureName) + " is not a valid signature.");
    packets = std::move(*bytes);
  }
  auto sig = openpgp::readSignature(packets);
  if (!sig) return Error(std::string(kSignatureName) + " is not a valid signature.");
  // The issuer is only what the signature says of itself. It gives a clearer message for a foreign
  // key, while verify below decides.
  if (!openpgp::issuedBy(*sig, *key)) {
    return Error(std::string(kSumsName) + " was not signed by yt-dlp's release key.");
  }
  if (!openpgp::verify(*key, *sig, sums).ok()) {
    return Error("The signature of " + std::string(kSumsName) + " is not valid.");
  }
  return okStatus();
}

Status checkStableChannel(const std::string& program, const std::string& version,
                          const std::string& workingDirectory) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--ignore-config", "-v"};
  options.workingDirectory = workingDirectory;
  options.pipeStderr = true;
  const auto limit = toolsSettings::versionLimit();
  auto run = runEndingWithUs(options, limit);
  if (!run) return Error("The new yt-dlp does not start: " + run.error().text());
  if (run->timedOut) {
    return Error("The new yt-dlp did not show its -v header within " +
                 std::to_string(limit.count()) + " seconds.");
  }
  const std::string stable = "stable@" + version + " from yt-dlp/yt-dlp";
  if (auto named = verboseLine(run->err, "[debug] yt-dlp version ")) {
    // The text must end here or go on with a space, so a longer repository name that merely begins
    // with yt-dlp/yt-dlp does not pass.
    if (*named == stable || named->starts_with(stable + " ")) return okStatus();
    return Error("The new yt-dlp is not a stable release of yt-dlp/yt-dlp: it names \"" +
                 std::string(named->substr(0, 100)) + "\".");
  }
  return Error(
      "The new yt-dlp names no release channel; only stable releases of yt-dlp/yt-dlp "
      "are installed.");
}

}  // namespace vornelle
