// The placement limit of the shipped program (bounded_placement.h). It is a
// library of its own so that a test build can link a shorter one instead.
#include "download/placement_limit.h"

namespace vornelle {

// Ten minutes, plus a second for every 256 KiB: a 4 GB video may take
// about four and a half hours, which even a stick that writes a few
// hundred KB/s meets.
std::chrono::seconds placementLimit(int64_t bytes) {
  const int64_t perSecond = int64_t{256} << 10;
  return std::chrono::minutes(10) + std::chrono::seconds(bytes > 0 ? bytes / perSecond : 0);
}

}  // namespace vornelle
