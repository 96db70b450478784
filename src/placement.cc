#include "placement.h"

namespace vornelle {

Result<std::string> saveVideo(const std::string&, const std::string&, int64_t) { return Error("Could not open the completed video."); }

}  // namespace vornelle
