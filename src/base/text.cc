#include "base/text.h"

namespace vornelle {

std::string withoutControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b && i + 1 < line.size()) {
      const char kind = line[++i];
      if (kind == '[') {  // CSI: parameters up to a final byte
        while (i + 1 < line.size() && !(line[i + 1] >= '@' && line[i + 1] <= '~')) ++i;
        ++i;
      } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
        while (i + 1 < line.size() && line[i + 1] != '\x07' &&
               !(line[i + 1] == 0x1b && i + 2 < line.size() && line[i + 2] == '\\')) {
          ++i;
        }
        i += i + 1 < line.size() && line[i + 1] == 0x1b ? 2 : 1;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 in UTF-8: 0xC2 followed by 0x80..0x9F.
    if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += line[i];
  }
  return out;
}

}  // namespace vornelle
