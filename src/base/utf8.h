// UTF-8 as RFC 3629 defines it, one code point at a time: no overlong
// form, no surrogate, nothing above U+10FFFF, no sequence cut short. The
// one decoder that every reader and cleaner of text shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// The code point of `text` at `*at` (before its end), moving `*at` past
// it; nothing (and `*at` unchanged) for an ill-formed sequence.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t* at);

// `point` (a scalar value) appended as UTF-8.
void appendCodePoint(char32_t point, std::string* out);

}  // namespace vornelle
