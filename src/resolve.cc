/*
 * Refuses every call with one fixed error, ignoring both arguments.
 */
#include "resolve.h"

namespace vornelle {

Result<response> resolveVideo(const std::string&, message) { return Error("未知操作。"); }

}  // namespace vornelle
