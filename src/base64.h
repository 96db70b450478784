// Byte strings as standard base64 text with padding (RFC 4648, section 4),
// as JSON carries them: the chunks of a streamed save, and the body of
// ASCII-armoured OpenPGP data.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace vornelle {

std::string base64Encode(std::string_view bytes);
// Strict padded standard base64; line ends are skipped.
Result<std::string> base64Decode(std::string_view text);
// The common case of base64Decode in one pass: text made only of the alphabet
// with its padding at the end. False (and `out` unspecified) for any other
// text, which base64Decode then judges.
bool base64DecodePlain(std::string_view text, std::string* out);

}  // namespace vornelle
