// The placement limit of the test host that checks a volume which stops
// answering (bounded_placement.h): seconds, whatever the video's size.
#include "download/placement_limit.h"

namespace vornelle {

std::chrono::seconds placementLimit(int64_t) { return std::chrono::seconds(3); }

}  // namespace vornelle
