#include "base/base64.h"

#include <cstdint>

namespace vornelle {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's six bits already in place for its position in a quad, and
// the top bit set for a byte outside the alphabet: a quad is four loads and
// three ORs. Built by the compiler, so starting the program costs nothing.
constexpr uint32_t kNotInAlphabet = 0x80000000u;
struct ShiftedTable {
  uint32_t at[4][256] = {};
};
constexpr ShiftedTable makeShiftedTable() {
  ShiftedTable t;
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c) t.at[position][c] = kNotInAlphabet;
    for (uint32_t i = 0; i < 64; ++i) {
      t.at[position][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * position);
    }
  }
  return t;
}
constexpr ShiftedTable kShifted = makeShiftedTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64DecodePlain(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  const size_t padding = text.empty() || text.back() != '=' ? 0
                         : text[text.size() - 2] == '='     ? 2
                                                            : 1;
  out->resize(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out->data();
  const auto& at = kShifted.at;
  const size_t whole = text.size() / 4 - (padding > 0 ? 1 : 0);
  for (size_t q = 0; q < whole; ++q, in += 4, o += 3) {
    const uint32_t n = at[0][in[0]] | at[1][in[1]] | at[2][in[2]] | at[3][in[3]];
    if ((n & kNotInAlphabet) != 0) return false;  // "=" or a byte outside the alphabet
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 255);
    o[2] = static_cast<char>(n & 255);
  }
  if (padding == 0) return true;
  // The last quad: "xx==" carries one byte, "xxx=" two.
  const uint32_t n = at[0][in[0]] | at[1][in[1]] | (padding == 1 ? at[2][in[2]] : 0);
  if ((n & kNotInAlphabet) != 0) return false;
  o[0] = static_cast<char>(n >> 16);
  if (padding == 1) o[1] = static_cast<char>((n >> 8) & 255);
  return true;
}

Result<std::string> base64Decode(std::string_view text) {
  {
    std::string plain;
    if (base64DecodePlain(text, &plain)) return plain;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  size_t filled = 0;
  size_t padding = 0;
  auto bad = [](size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (padding > 0) {
      // Only the rest of the padding may follow the first "=".
      if (c != '=' || filled == 4) return bad(i);
      quad[filled++] = 0;
      ++padding;
      continue;
    }
    if (c == '=') {
      if (filled < 2) return bad(i);
      padding = 1;
      quad[filled++] = 0;
      continue;
    }
    // The last position's column holds each character's plain six bits.
    const uint32_t v = kShifted.at[3][c];
    if ((v & kNotInAlphabet) != 0) return bad(i);
    quad[filled++] = v;
    if (filled == 4) {
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>(n >> 16);
      out += static_cast<char>((n >> 8) & 255);
      out += static_cast<char>(n & 255);
      filled = 0;
    }
  }
  if (padding > 0) {
    if (filled != 4) return bad(text.size());
    // "xx==" carries one byte, "xxx=" two; the bits beyond them are dropped.
    uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out += static_cast<char>(n >> 16);
    if (padding == 1) out += static_cast<char>((n >> 8) & 255);
    return out;
  }
  if (filled != 0) return bad(text.size());
  return out;
}

}  // namespace vornelle
