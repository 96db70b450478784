#include "download/cookies.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "policy/names.h"
#include "policy/url_policy.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

constexpr char kRefused[] = "The browser cookies do not match this video source.";

const RE2& cookieDomainPattern() {
  static const RE2 pattern(R"(^[a-z0-9-]+(\.[a-z0-9-]+)*$)");
  return pattern;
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

Result<std::string> cookieFileText(const std::string& host,
                                   const std::vector<SiteCookie>& cookies) {
  std::string text = "# Netscape HTTP Cookie File\n";
  for (const SiteCookie& cookie : cookies) {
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

namespace {

// An exclusive lock on the whole file, waiting for it or not.
bool lockFile(int fd, bool wait) { return flockRetrying(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0; }

std::vector<std::string> cookieFileNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.rfind(kCookiePrefix, 0) == 0) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

void removeOrphanedCookieFiles(const std::string& folder) {
  for (const auto& name : cookieFileNames(folder)) {
    const std::string path = joinPath(folder, name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held;
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid()) {
      continue;
    }
    // Held: a running host or worker uses it.
    if (!lockFile(fd.get(), false)) continue;
    // Still the file that was locked, not one made since under the same name.
    struct stat named;
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlink(path.c_str());
    }
  }
}

Result<TempFile> cookieFile(const std::string& folder, const std::string& host,
                            const std::optional<std::vector<SiteCookie>>& cookies) {
  if (!cookies || cookies->empty()) return TempFile{};
  auto text = cookieFileText(host, *cookies);
  if (!text) return text.error();

  removeOrphanedCookieFiles(folder);
  for (int attempt = 0;; ++attempt) {
    auto file = createUniqueFile(folder, kCookiePrefix, "", 0600);
    if (!file) return file.error();
    const std::string path = file->path;
    Cleanup removeFile([&path] { ::unlink(path.c_str()); });
    // Between its creation and this lock another host's sweep may have taken
    // the new file for an orphan and removed it: then it has no name any more
    // and a new one is made. Where the file system has no locks the sweep
    // removes nothing, and the file is used without.
    (void)lockFile(file->fd.get(), true);
    struct stat st;
    if (::fstat(file->fd.get(), &st) == 0 && st.st_nlink == 0) {
      if (attempt < 3) continue;
      return systemError("open", path, ENOENT);
    }
    VN_TRY(writeAll(file->fd.get(), *text, path));
    removeFile.dismiss();
    return file;
  }
}

}  // namespace vornelle
