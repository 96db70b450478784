#include "installer.h"

namespace vornelle {

Status install(const std::string&, const std::string&, const std::string&) { return Error("install is not available in this build"); }

}  // namespace vornelle
