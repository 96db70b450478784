// The stall limit of the shipped program (stall_watch.h). It is a library
// of its own so that a test build can link a shorter one instead.
#include "download/stall_watch.h"

namespace vornelle {

std::chrono::seconds stallLimit() { return std::chrono::minutes(10); }

}  // namespace vornelle
