// Byte strings as standard base64 text with padding (RFC 4648, section 4),
// as JSON carries them: the chunks of a streamed save, and the body of
// ASCII-armoured OpenPGP data.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

std::string base64Encode(std::string_view bytes);
// Padded standard base64: only the alphabet, then "=" or "==" closing the
// last quad; line ends are skipped. The bits the padding leaves over are
// not checked ("YR==" reads as "a", as "YQ==" does): RFC 4648 lets a
// decoder take them, the readers the extension's protocol follows do, and
// refusing them would fail a whole save over bits that carry nothing.
Result<std::string> base64Decode(std::string_view text);
// The common case of base64Decode in one pass: text made only of the alphabet
// with its padding at the end. False (and `out` unspecified) for any other
// text, which base64Decode then judges.
bool base64DecodePlain(std::string_view text, std::string* out);

}  // namespace vornelle
