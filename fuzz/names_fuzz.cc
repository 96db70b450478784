// Folder and file names from the extension: a segment that cleanSegment
// accepts stays one element inside its folder; a title is always a usable
// file-name stem; the patterns accept only what they describe; lexical
// cleaning is idempotent and keeps a rooted path rooted and free of "..".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "check.h"
#include "policy/names.h"

namespace {

std::string home() { return fuzzScratchFolder(); }

// Code points of valid UTF-8, or -1 when the text is not valid UTF-8.
long codePoints(std::string_view text) {
  long count = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return -1;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return -1;
    }
    i += length;
    ++count;
  }
  return count;
}

void checkCleanPath(std::string_view path) {
  const std::string cleaned = vornelle::cleanPath(path);
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(vornelle::cleanPath(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos);
  FUZZ_CHECK(cleaned == "/" || cleaned.back() != '/');
  if (!path.empty() && path.front() == '/') {
    FUZZ_CHECK(cleaned.front() == '/');
    const std::string wrapped = cleaned + "/";
    FUZZ_CHECK(wrapped.find("/../") == std::string::npos);
    FUZZ_CHECK(wrapped.find("/./") == std::string::npos);
  }
}

void checkSegment(std::string_view segment) {
  if (!vornelle::cleanSegment(segment)) return;
  FUZZ_CHECK(!segment.empty() && segment.size() <= 240);
  FUZZ_CHECK(segment != "." && segment != "..");
  FUZZ_CHECK(segment.find_first_of("/:\\") == std::string_view::npos);
  FUZZ_CHECK(segment.find('\0') == std::string_view::npos);
  FUZZ_CHECK(!vornelle::containsControlCharacter(segment));
  // Joined to a folder it names exactly one entry inside that folder.
  const std::string joined = vornelle::joinPath("/base/folder", segment);
  FUZZ_CHECK(vornelle::parentPath(joined) == "/base/folder");
  FUZZ_CHECK(vornelle::baseName(joined) == segment);
}

void checkTitle(std::string_view title) {
  const std::string stem = vornelle::downloadTitle(title);
  FUZZ_CHECK(!stem.empty());
  const long length = codePoints(stem);
  FUZZ_CHECK(length >= 1 && length <= 45);
  FUZZ_CHECK(stem.find_first_of("/:\\") == std::string::npos);
  FUZZ_CHECK(!vornelle::containsControlCharacter(stem));
  FUZZ_CHECK(stem.front() != ' ' && stem.front() != '.');
  FUZZ_CHECK(stem != "." && stem != "..");
  // With the number and an extension it is always an acceptable file name.
  FUZZ_CHECK(vornelle::cleanSegment(stem + "_20250301-0123456789.mp4"));
}

void checkPatterns(std::string_view text) {
  if (vornelle::matches(vornelle::Pattern::id, text)) {
    FUZZ_CHECK(text.size() == 32 &&
               text.find_first_not_of("0123456789abcdef") == std::string_view::npos);
  }
  if (vornelle::matches(vornelle::Pattern::videoExt, text)) {
    FUZZ_CHECK(text.size() >= 3 && text.front() == '.' &&
               text.find_first_of("/\\:", 1) == std::string_view::npos);
  }
  if (vornelle::matches(vornelle::Pattern::numericVideoID, text)) {
    FUZZ_CHECK(!text.empty() && text.size() <= 24 &&
               text.find_first_not_of("0123456789") == std::string_view::npos);
  }
}

void checkFolder(std::string_view requested) {
  auto folder = vornelle::downloadDirectory(home(), std::string(requested), {});
  if (!folder.ok()) return;
  // The answer is the lexically cleaned request (or the default) and a folder.
  FUZZ_CHECK(folder->front() == '/');
  FUZZ_CHECK(*folder == vornelle::cleanPath(requested.empty()
                                                ? vornelle::joinPath(home(), "Downloads")
                                                : std::string(requested)));
  struct stat st;
  FUZZ_CHECK(::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCleanPath(text);
  checkSegment(text);
  checkTitle(text);
  checkPatterns(text);
  checkFolder(text);
  return 0;
}
