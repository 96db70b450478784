// Text as protocols, file formats and tools' output define it: ASCII case
// (host names, cookie domains, container names), whitespace-separated
// fields (yt-dlp's printed records) and text without terminal controls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornelle {

// ASCII letters only: a Unicode mapping could turn a foreign letter (the
// Kelvin sign) into one a pattern accepts.
inline std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The runs of text between ASCII white space (space, \t \n \v \f \r); the
// views point into `text`.
inline std::vector<std::string_view> splitFields(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isSpace(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !isSpace(text[end])) ++end;
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// At most `limit` bytes of UTF-8 text, cut where a code point starts: a
// sequence is kept whole or left out whole.
inline std::string_view utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// One line of a program's or a site's text made safe to show on a terminal:
// escape sequences out whole (CSI "ESC [ … final", OSC "ESC ] … BEL" or
// "ESC ] … ESC \\", and any other "ESC x"), then every C0 control, DEL and
// C1 control (U+0080–U+009F, an 8-bit CSI among them) dropped.
std::string withoutControls(std::string_view line);

}  // namespace vornelle
