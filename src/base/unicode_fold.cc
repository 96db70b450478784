/*
 * Brings UTF-8 text to one decomposed spelling. Each code point is decoded and expanded into one
 * vector, then each run of combining marks in it is sorted, and only then is it encoded again.
 * Both table lookups are binary searches, so the tables must stay sorted by code point.
 */
#include "base/unicode_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace vornelle {
namespace {

using unicode_tables::CombiningRun;
using unicode_tables::Decomposition;
using unicode_tables::kCombiningRuns;
using unicode_tables::kDecompositions;

// Hangul syllables decompose by rule (Unicode's chapter 3.12).
constexpr char32_t kHangulFirst = 0xAC00, kHangulCount = 11172;
constexpr char32_t kLeadFirst = 0x1100, kVowelFirst = 0x1161, kTrailFirst = 0x11A7;
// The 28 trailing positions include "none" as position 0, which is why kTrailFirst lies one below
// the first real trailing consonant.
constexpr char32_t kVowels = 21, kTrails = 28;

uint8_t canonicalClass(char32_t point) {
  const auto* end = std::end(kCombiningRuns);
  // The search finds the first run that starts after the point, so only the run before it can hold
  // the point. A point in a gap between runs has class 0.
  const auto* run = std::upper_bound(std::begin(kCombiningRuns), end, point,
                                     [](char32_t p, const CombiningRun& r) { return p < r.first; });
  if (run == std::begin(kCombiningRuns)) return 0;
  --run;
  return point <= run->last ? run->combiningClass : 0;
}

void appendDecomposition(char32_t point, std::vector<char32_t>* out) {
  if (point >= kHangulFirst && point < kHangulFirst + kHangulCount) {
    // U+D55C has index 10588: lead 18, vowel 0, trail 4, giving U+1112 U+1161 U+11AB.
    const char32_t index = point - kHangulFirst;
    out->push_back(kLeadFirst + index / (kVowels * kTrails));
    out->push_back(kVowelFirst + (index % (kVowels * kTrails)) / kTrails);
    if (index % kTrails != 0) out->push_back(kTrailFirst + index % kTrails);
    return;
  }
  const auto* end = std::end(kDecompositions);
  const auto* found =
      std::lower_bound(std::begin(kDecompositions), end, point,
                       [](const Decomposition& d, char32_t p) { return d.point < p; });
  if (found == end || found->point != point) {
    out->push_back(point);
    return;
  }
  // Parts are not looked up again, so an entry must already hold the full decomposition; zero
  // slots are skipped.
  for (char32_t part : found->into) {
    if (part != 0) out->push_back(part);
  }
}

}  // namespace

bool isUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (!nextCodePoint(text, &at)) return false;
  }
  return true;
}

std::optional<std::string> canonicalFold(std::string_view text) {
  // ASCII, nearly every name, is its own decomposition.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(text);
  }
  std::vector<char32_t> points;
  for (size_t at = 0; at < text.size();) {
    auto point = nextCodePoint(text, &at);
    if (!point) return std::nullopt;
    appendDecomposition(*point, &points);
  }
  // Canonical order: each run of marks sorted by class, stably.
  for (size_t start = 0; start < points.size();) {
    if (canonicalClass(points[start]) == 0) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < points.size() && canonicalClass(points[end]) != 0) ++end;
    // Marks of equal class must keep their order, since it is significant. U+0301 (230) before
    // U+0323 (220) comes out as U+0323 U+0301.
    std::stable_sort(points.begin() + static_cast<std::ptrdiff_t>(start),
                     points.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return canonicalClass(a) < canonicalClass(b); });
    start = end;
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t point : points) appendCodePoint(point, &out);
  return out;
}

}  // namespace vornelle
