// Names as macOS compares them. APFS and HFS+ take a name and its other
// Unicode normalisation forms for one and the same name ("café" written
// with "é" or with "e" and a combining acute), so two names that differ
// only so cannot both exist in a folder. canonicalFold gives the one key
// all forms of a name share: its full canonical decomposition with the
// combining marks in canonical order (NFD, Unicode 14's tables). Letter
// case is not folded: case-sensitive volumes exist, and a build made on a
// Mac cannot hold two names that differ only in case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates, or
// code points above U+10FFFF).
bool isUtf8(std::string_view text);

// The canonical decomposition of UTF-8 `text`, as UTF-8; nothing when it is
// not well-formed UTF-8.
std::optional<std::string> canonicalFold(std::string_view text);

}  // namespace vornelle
