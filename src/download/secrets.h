// What of a request, or of a site's words about it, nothing we keep or show
// may hold: the browser's cookie values (whole, percent-encoded, or split by
// terminal codes: callers redact before and after taking those out, and
// always before cutting) and the query of every URL, which carries tokens.
#pragma once

#include <string>
#include <vector>

#include "protocol/message.h"

namespace vornelle {

// The browser's cookie values in a request.
std::vector<std::string> cookieValues(const Message& request);

// Every occurrence of each secret of 4 bytes or more, as it is and
// percent-encoded, replaced by "[cookie]"; shorter values are no secrets
// worth the damage.
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets);

// The query and fragment of every http(s), ws(s) URL taken out, whatever
// the scheme's letter case.
std::string withoutUrlQueries(std::string text);

}  // namespace vornelle
