#include "state/status_flat_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace vornelle {
namespace {

constexpr std::string_view kStates[] = {"running", "done", "error", "cancelled"};

// A position in the text; every step either advances or answers false, and
// false anywhere means "not the flat shape" (the general reader decides).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  bool eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool eatWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A key: plain ASCII between quotes, no escapes (the writer uses none).
  bool key(std::string_view* out) {
    if (!eat('"')) return false;
    const size_t from = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        *out = text_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++at_;
    }
    return false;
  }

  // A JSON string as the general reader reads it: well-formed UTF-8, no raw
  // control bytes, the escapes of RFC 8259. A \u escape of a surrogate is
  // left to the general reader.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    size_t run = at_;  // bytes copied as they are, from here
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out->append(text_, run, at_ - run);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++at_;
        continue;
      }
      if (c != '\\') {
        if (!utf8Sequence()) return false;
        continue;
      }
      out->append(text_, run, at_ - run);
      if (!escape(out)) return false;
      run = at_;
    }
    return false;
  }

  // A number in JSON's grammar: its text, and whether it is a whole number
  // (no fraction, no exponent).
  bool number(std::string_view* textOut, bool* whole) {
    const size_t from = at_;
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    *whole = true;
    if (eat('.')) {
      *whole = false;
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (eat('e') || eat('E')) {
      *whole = false;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    *textOut = text_.substr(from, at_ - from);
    return true;
  }

 private:
  bool digit() {
    if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
      return true;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence at at_ (RFC 3629: no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool utf8Sequence() { return nextCodePoint(text_, &at_).has_value(); }

  bool escape(std::string* out) {
    ++at_;  // the backslash
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out += c;
        return true;
      case 'b':
        *out += '\b';
        return true;
      case 'f':
        *out += '\f';
        return true;
      case 'n':
        *out += '\n';
        return true;
      case 'r':
        *out += '\r';
        return true;
      case 't':
        *out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (text_.size() - at_ < 4) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      unsigned v;
      if (h >= '0' && h <= '9') {
        v = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
      code = code << 4 | v;
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | code >> 12);
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A whole number that fits an int64; larger ones (which the general reader
// keeps apart) are left to it.
bool wholeNumber(std::string_view text, int64_t* out) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), *out);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

bool integerValue(Cursor& c, int64_t* out) {
  std::string_view text;
  bool whole = false;
  return c.number(&text, &whole) && whole && wholeNumber(text, out);
}

// Any number, as a double the way the general reader makes one: a whole
// number converted from its integer, anything else by strtod, as the JSON
// library does (the host never changes the C locale, so "." is the point).
bool floatingValue(Cursor& c, double* out) {
  std::string_view text;
  bool whole = false;
  if (!c.number(&text, &whole)) return false;
  if (whole) {
    int64_t n;
    if (!wholeNumber(text, &n)) return false;
    *out = static_cast<double>(n);
    return true;
  }
  char buffer[64];
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  char* end = nullptr;
  *out = std::strtod(buffer, &end);
  return end == buffer + text.size() && std::isfinite(*out);
}

bool boolValue(Cursor& c) { return c.eatWord("true") || c.eatWord("false"); }

bool stringList(Cursor& c, std::vector<std::string>* out) {
  if (!c.eat('[')) return false;
  if (c.eat(']')) return true;
  do {
    out->emplace_back();
    if (!c.string(&out->back())) return false;
  } while (c.eat(','));
  return c.eat(']');
}

enum Key : unsigned {
  kState = 1,
  kMessage = 2,
  kFiles = 4,
  kTotal = 8,
  kDownloaded = 16,
  kProgress = 32,
  kFilesExist = 64,
  kCanCancel = 128,
  kCancelling = 256,
};

}  // namespace

bool decodeStatusFlat(std::string_view text, DownloadStatus* out) {
  Cursor c(text);
  if (!c.eat('{')) return false;
  unsigned seen = 0;
  std::string state, message;
  std::vector<std::string> files;
  int64_t total = 0, downloaded = 0;
  double progress = 0;
  do {
    std::string_view key;
    if (!c.key(&key) || !c.eat(':')) return false;
    unsigned which;
    bool read;
    if (key == "state") {
      which = kState, read = c.string(&state);
    } else if (key == "message") {
      which = kMessage, read = c.string(&message);
    } else if (key == "files") {
      which = kFiles, read = stringList(c, &files);
    } else if (key == "totalBytes") {
      which = kTotal, read = integerValue(c, &total);
    } else if (key == "downloadedBytes") {
      which = kDownloaded, read = integerValue(c, &downloaded);
    } else if (key == "progress") {
      which = kProgress, read = floatingValue(c, &progress);
    } else if (key == "filesExist") {
      which = kFilesExist, read = boolValue(c);
    } else if (key == "canCancel") {
      which = kCanCancel, read = boolValue(c);
    } else if (key == "cancelling") {
      which = kCancelling, read = boolValue(c);
    } else {
      return false;
    }
    if (!read || (seen & which) != 0) return false;
    seen |= which;
  } while (c.eat(','));
  if (!c.eat('}') || !c.atEnd()) return false;

  size_t named = 0;
  while (named < std::size(kStates) && kStates[named] != state) ++named;
  if ((seen & kState) == 0 || named == std::size(kStates)) return false;
  out->State = static_cast<DownloadState>(named);
  if ((seen & kMessage) != 0) out->Message = std::move(message);
  if ((seen & kFiles) != 0) out->Files = std::move(files);
  if ((seen & kTotal) != 0) out->TotalBytes = total;
  if ((seen & kDownloaded) != 0) out->DownloadedBytes = downloaded;
  if ((seen & kProgress) != 0) out->Progress = progress;
  return true;
}

Status decodeStatus(std::string_view text, DownloadStatus* out) {
  if (decodeStatusFlat(text, out)) return okStatus();
  return decodeStatusJson(text, out);
}

}  // namespace vornelle
