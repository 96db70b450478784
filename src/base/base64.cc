#include "base/base64.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// Whole quads from `in` to `o`, each checked: false at the first byte
// outside the alphabet ("=" among them).
bool decodeQuads(const unsigned char* in, char* o, size_t quads) {
  const auto& at = kShifted.at;
  for (size_t q = 0; q < quads; ++q, in += 4, o += 3) {
    const uint32_t n = at[0][in[0]] | at[1][in[1]] | at[2][in[2]] | at[3][in[3]];
    if ((n & kNotInAlphabet) != 0) return false;
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 255);
    o[2] = static_cast<char>(n & 255);
  }
  return true;
}

#if defined(__x86_64__)
// Sixteen characters at a time with SSSE3 (Muła and Lemire, "Faster Base64
// Encoding and Decoding Using AVX2 Instructions", 2018): each byte is
// classified by its two nibbles through two table look-ups (a byte outside
// the alphabet has a bit set in both), shifted to its six bits by a third,
// and four of them packed into three bytes by two multiply-adds and a
// shuffle. Every x86-64 Mac has SSSE3; elsewhere it is asked for once.
// Returns how many whole blocks were decoded before the first that holds a
// byte outside the alphabet, which the quad decoder then judges. Each store
// writes 16 bytes of which 12 count: the caller leaves 4 bytes of room.
__attribute__((target("ssse3"))) size_t decodeBlocksSsse3(const unsigned char* in, char* o,
                                                          size_t blocks) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                      0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask2F = _mm_set1_epi8(0x2F);
  const __m128i pairs = _mm_set1_epi32(0x01400140);
  const __m128i quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  for (size_t b = 0; b < blocks; ++b, in += 16, o += 12) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(text, 4), mask2F);
    const __m128i loNibbles = _mm_and_si128(text, mask2F);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0) {
      return b;
    }
    const __m128i slash = _mm_cmpeq_epi8(text, mask2F);
    const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(slash, hiNibbles));
    const __m128i sixBits = _mm_add_epi8(text, roll);
    const __m128i twelve = _mm_maddubs_epi16(sixBits, pairs);
    const __m128i packed = _mm_shuffle_epi8(_mm_madd_epi16(twelve, quads), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), packed);
  }
  return blocks;
}

bool haveSsse3() {
  static const bool have = [] {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
  }();
  return have;
}
#endif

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
  size_t whole = text.size() / 4 - (padding > 0 ? 1 : 0);
#if defined(__x86_64__)
  // Blocks of four quads while a block's 16-byte store stays inside `out`;
  // the rest, and a block holding anything but the alphabet, by quads.
  if (whole >= 8 && haveSsse3()) {
    const size_t blocks = (whole - 2) / 4;
    const size_t done = decodeBlocksSsse3(in, o, blocks);
    in += done * 16;
    o += done * 12;
    whole -= done * 4;
  }
#endif
  if (!decodeQuads(in, o, whole)) return false;  // "=" or a byte outside the alphabet
  in += whole * 4;
  o += whole * 3;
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
