// Text that protocols and file formats define in ASCII: host names, cookie
// domains, container names.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace vornelle
