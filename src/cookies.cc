#include "cookies.h"

namespace vornelle {

Result<std::string> cookieFileText(const std::string&, const std::vector<siteCookie>&) { return Error("The browser cookies do not match this video source."); }
Result<std::string> cookieFile(const std::string&, const std::string&, const std::optional<std::vector<siteCookie>>&) { return std::string(); }

}  // namespace vornelle
