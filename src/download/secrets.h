// What of a request, or of a site's words about it, nothing we keep or show
// may hold: the browser's cookie values (whole, percent-encoded, or split by
// terminal codes: callers redact before and after taking those out, and
// always before cutting), and the credentials URLs carry: their queries,
// their user information, token and signature parameters.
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

// What of a URL carries credentials, taken out wherever it stands: the
// query and fragment of every http(s), ws(s) URL (whatever the scheme's
// letter case), the user information of any URL ("user:pass@"), and the
// value of a credential-looking parameter outside a query too ("token=",
// "sig=", "key=", "password=", … become "token=[redacted]").
std::string withoutUrlSecrets(std::string text);

}  // namespace vornelle
