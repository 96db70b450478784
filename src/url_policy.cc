/*
 * Answers every video URL with the same error, without reading the argument.
 */
#include "url_policy.h"

namespace vornelle {

Result<parsedURL> videoURL(std::string_view) { return Error("Only HTTP and HTTPS video URLs are supported."); }

}  // namespace vornelle
