#include "policy/names.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/utf8.h"

namespace vornelle {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr size_t kMaxSegmentBytes = 240;
constexpr size_t kMaxTitleCodePoints = 45;

// Extensions that make Finder treat a folder as one item it opens or runs
// (an application, installer, plug-in or other package) instead of showing
// its content.
constexpr std::string_view kPackageExtensions[] = {
    "app",           "appex",      "bundle",       "framework",       "plugin",
    "kext",          "pkg",        "mpkg",         "prefpane",        "saver",
    "qlgenerator",   "mdimporter", "xpc",          "systemextension", "dext",
    "driver",        "component",  "wdgt",         "workflow",        "action",
    "service",       "scptd",      "colorpicker",  "mailbundle",      "vst",
    "vst3",          "rtfd",       "playground",   "xcodeproj",       "xcworkspace",
    "photoslibrary", "fcpbundle",  "sparsebundle", "docset"};

// The placement's own text for a folder it cannot write the video to.
constexpr char kForeignFolder[] = "Could not write the video to the selected folder.";

// One code point from UTF-8 text. A malformed sequence (stray continuation
// byte, truncated or overlong form, surrogate, beyond U+10FFFF) yields
// U+FFFD and consumes exactly one byte, so decoding always moves on.
struct DecodedRune {
  char32_t rune;
  size_t length;
  bool valid;
};

DecodedRune decodeRune(std::string_view text, size_t at) {
  size_t next = at;
  const auto point = nextCodePoint(text, &next);
  if (!point) return {kReplacement, 1, false};
  return {*point, next - at, true};
}

void appendRune(std::string& out, char32_t rune) { appendCodePoint(rune, &out); }

bool isControl(char32_t rune) { return rune <= 31 || (rune >= 127 && rune <= 159); }

// The text with every malformed byte replaced by U+FFFD; unchanged when valid.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      appendRune(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

// Each pattern is compiled when it is first used, not before main: a host
// process lives for one request, which needs one pattern or none. A local
// static is built exactly once even when threads race for it, and is only
// read afterwards, so every thread and every call shares it without locking.
const RE2& patternFor(Pattern pattern) {
  switch (pattern) {
    case Pattern::id:  // matched by isDownloadId, never compiled
    case Pattern::numericVideoID: {
      static const RE2 numericVideoID("^[0-9]{1,24}$");
      return numericVideoID;
    }
    case Pattern::videoExt: {
      static const RE2 videoExt(
          R"(^\.(mp4|mkv|webm|mov|m4v|avi|mpeg|mpg|ts|ogv|wmv|3gp|flv|m2ts)$)");
      return videoExt;
    }
    case Pattern::telegramFolder: {
      static const RE2 telegramFolder("^.+_-?[0-9]{1,15}(_[0-9]{8})?$");
      return telegramFolder;
    }
    case Pattern::telegramFile: {
      static const RE2 telegramFile(R"(^.*[0-9]{8}-[0-9]{4,}\.[a-z0-9]{2,5}$)");
      return telegramFile;
    }
  }
  return patternFor(Pattern::numericVideoID);  // not reached: every case returns
}

bool isFolder(const std::string& path, bool followLinks) {
  struct stat info {};
  const int rc = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  return rc == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool isDownloadId(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool matches(Pattern pattern, std::string_view text) {
  // Every request that names a download checks its ID: a plain loop.
  if (pattern == Pattern::id) return isDownloadId(text);
  // RE2's "." never matches a malformed byte; our rule reads such a byte as
  // U+FFFD, which "." does match.
  const std::string subject = validUTF8(text);
  return RE2::FullMatch(subject, patternFor(pattern));
}

bool containsControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (d.valid && isControl(d.rune)) return true;
    i += d.length;
  }
  return false;
}

bool cleanSegment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentBytes) return false;
  if (segment == "." || segment == "..") return false;
  if (segment.find_first_of("/:\\") != std::string_view::npos) return false;
  return !containsControlCharacter(segment);
}

bool creatorSegment(std::string_view segment) {
  if (!cleanSegment(segment) || segment.front() == '.') return false;
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string extension(segment.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view package : kPackageExtensions) {
    if (extension == package) return false;
  }
  return true;
}

Result<std::string> downloadDirectory(const std::string& home, const std::string& requested,
                                      const std::vector<std::string>& subFolders) {
  std::string folder = requested.empty() ? joinPath(home, "Downloads") : requested;
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    return Error("Enter an absolute macOS folder path.");
  }
  folder = cleanPath(folder);
  if (!isFolder(folder, true))
    return Error("The download folder does not exist or is inaccessible.");

  for (const std::string& name : subFolders) {
    if (!cleanSegment(name)) return Error("Invalid creator download folder.");
    std::string next = folder == "/" ? "/" + name : folder + "/" + name;
    // Another process may create the same folder at the same moment; an
    // existing entry is fine as long as the lstat below finds a real folder.
    if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      return sentenceError(
          refusalSentence(err, home, next, "Could not create the creator download folder."), err);
    }
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return Error("The creator download folder is inaccessible.");
    }
    // In a folder anyone can write to (a shared folder) another user may
    // have made this one first: they could replace the saved video in it
    // afterwards. Its owner can always make it writable again, whatever its
    // mode says now.
    if (info.st_uid != ::geteuid()) return Error(kForeignFolder);
    folder = std::move(next);
  }
  return folder;
}

bool privacyProtected(const std::string& home, const std::string& folder) {
  auto within = [&](const std::string& root) {
    return folder == root || folder.starts_with(root + "/");
  };
  for (const char* place : {"Downloads", "Desktop", "Documents", "Library/Mobile Documents"}) {
    if (within(joinPath(home, place))) return true;
  }
  return folder.starts_with("/Volumes/");
}

std::string refusalSentence(int err, const std::string& home, const std::string& folder,
                            const std::string& otherwise) {
  return err == EPERM && privacyProtected(home, folder) ? kPrivacyRefused : otherwise;
}

std::string downloadTitle(std::string_view title) {
  std::string cleaned;
  cleaned.reserve(title.size());
  for (size_t i = 0; i < title.size();) {
    const DecodedRune d = decodeRune(title, i);
    i += d.length;
    // macOS file names must be valid UTF-8, so a malformed byte is written
    // out as U+FFFD rather than copied.
    const char32_t rune = d.valid ? d.rune : kReplacement;
    if (isControl(rune) || rune == '/' || rune == ':' || rune == '\\') {
      cleaned += '_';
    } else {
      appendRune(cleaned, rune);
    }
  }
  const size_t first = cleaned.find_first_not_of(" .");
  if (first == std::string::npos) return "video";
  const size_t last = cleaned.find_last_not_of(" .");
  const std::string_view trimmed = std::string_view(cleaned).substr(first, last - first + 1);

  // The cleaned text is valid UTF-8 now: count lead bytes.
  size_t codePoints = 0;
  size_t end = 0;
  for (; end < trimmed.size(); ++end) {
    const auto c = static_cast<unsigned char>(trimmed[end]);
    if ((c & 0xC0) != 0x80 && codePoints++ == kMaxTitleCodePoints) break;
  }
  return std::string(trimmed.substr(0, end));
}

std::string printableAscii(std::string_view text) {
  std::string ascii;
  for (char c : text) {
    if (c >= 0x20 && c < 0x7f) ascii += c;
  }
  return ascii;
}

std::string plainTitle(std::string_view title) { return downloadTitle(printableAscii(title)); }

}  // namespace vornelle
