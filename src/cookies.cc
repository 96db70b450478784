#include "cookies.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "files.h"
#include "folders.h"
#include "url_policy.h"

namespace vornelle {
namespace {

constexpr char kRefused[] = "The browser cookies do not match this video source.";

const RE2& cookieDomainPattern() {
  static const RE2 pattern(R"(^[a-z0-9-]+(\.[a-z0-9-]+)*$)");
  return pattern;
}

// ASCII only: a Unicode mapping could turn a foreign letter (the Kelvin sign)
// into one the pattern accepts.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whole seconds toward zero; values beyond the 64-bit range stick to its ends.
int64_t expirySeconds(double date) {
  if (std::isnan(date)) return 0;
  // 2^63 is exact in a double; -2^63 is itself a valid int64.
  constexpr double kLimit = 9223372036854775808.0;
  if (date >= kLimit) return std::numeric_limits<int64_t>::max();
  if (date < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(date));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> cookieFileText(const std::string& host, const std::vector<siteCookie>& cookies) {
  std::string text = "# Netscape HTTP Cookie File\n";
  for (const siteCookie& cookie : cookies) {
    std::string_view domain = cookie.Domain;
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    const std::string cleaned = lowerASCII(domain);

    if (!RE2::FullMatch(cleaned, cookieDomainPattern())) return Error(kRefused);
    if (cookie.Path.empty() || cookie.Path.front() != '/') return Error(kRefused);
    // Tabs and line ends would forge columns or whole lines of the file.
    if (containsControlCharacter(cookie.Path + cookie.Name + cookie.Value)) return Error(kRefused);
    if (cleaned != host) {
      if (cookie.HostOnly || !endsWith(host, "." + cleaned)) return Error(kRefused);
    }

    // yt-dlp's X extractor asks for the cookies of the service's own domain,
    // whatever host the video came from.
    const bool xDomain = !cookie.HostOnly && (cleaned == kXDomain || cleaned == kXFormerDomain);
    text += xDomain ? "." + cleaned : host;
    text += xDomain ? "\tTRUE\t" : "\tFALSE\t";
    text += cookie.Path;
    text += cookie.Secure ? "\tTRUE\t" : "\tFALSE\t";
    text += std::to_string(expirySeconds(cookie.ExpirationDate));
    text += '\t';
    text += cookie.Name;
    text += '\t';
    text += cookie.Value;
    text += '\n';
  }
  return text;
}

Result<std::string> cookieFile(const std::string& folder, const std::string& host,
                               const std::optional<std::vector<siteCookie>>& cookies) {
  if (!cookies || cookies->empty()) return std::string();
  auto text = cookieFileText(host, *cookies);
  if (!text) return text.error();

  auto file = createUniqueFile(folder, "cookies-", "", 0600);
  if (!file) return file.error();
  const std::string path = file->path;
  Cleanup removeFile([&path] { ::unlink(path.c_str()); });

  Status written = writeAll(file->fd.get(), *text, path);
  const int closeErr = file->fd.close();
  if (!written || closeErr != 0) {
    std::string joined;
    if (!written) joined = written.error().text();
    if (closeErr != 0) {
      if (!joined.empty()) joined += '\n';
      joined += systemError("close", path, closeErr).text();
    }
    return Error(joined);
  }
  removeFile.dismiss();
  return path;
}

}  // namespace vornelle
