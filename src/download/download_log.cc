#include "download/download_log.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/text.h"
#include "download/secrets.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

constexpr std::string_view kNumberField = "number: ";
constexpr std::string_view kLinesHeading = "--- yt-dlp's last lines ---\n";

std::string headerText(const DownloadLogHeader& h) {
  // A query may carry a token or a session.
  const std::string page = h.page.substr(0, h.page.find_first_of("?#"));
  return "Vornelle download " + h.id + "\n" + std::string(kNumberField) + h.number +
         "\npage: " + page + "\nreason: " + h.reason + "\n" + std::string(kLinesHeading);
}

// The end of `lines` within `room` bytes, from a line's start where it was cut.
std::string_view lastLines(std::string_view lines, size_t room) {
  if (lines.size() <= room) return lines;
  lines.remove_prefix(lines.size() - room);
  const size_t start = lines.find('\n');
  return start == std::string_view::npos ? std::string_view() : lines.substr(start + 1);
}

}  // namespace

Status keepDownloadLog(const std::string& stateDir, const DownloadLogHeader& header,
                       std::string_view lines, const std::vector<std::string>& secrets) {
  std::string text = redactSecrets(headerText(header), secrets);
  if (text.size() >= kDownloadLogLimit) text.resize(kDownloadLogLimit / 2);
  // Redacted before they are cut: a cut never leaves part of a secret behind.
  // Each line also loses its terminal codes (which could split a secret and
  // would reach the terminal of whoever reads the log) and its URLs' queries.
  std::string kept;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string raw = redactSecrets(std::string(lines.substr(0, end)), secrets);
    kept += withoutUrlSecrets(redactSecrets(withoutControls(raw), secrets)) + "\n";
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  text += lastLines(kept, kDownloadLogLimit - text.size());
  return writeFile(logPath(stateDir, header.id), text, 0600);
}

Result<std::string> readDownloadLog(const std::string& stateDir, const std::string& id) {
  return readFile(logPath(stateDir, id), kDownloadLogLimit);
}

std::optional<std::string> logNumber(std::string_view log) {
  const size_t at = log.find("\n" + std::string(kNumberField));
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = log.substr(at + 1 + kNumberField.size());
  rest = rest.substr(0, rest.find('\n'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace vornelle
