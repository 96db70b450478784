// How long the worker waits for a video to take its name
// (bounded_placement.h). Defined in a library of its own, so that a test
// host can link a shorter limit; this header needs nothing else, so that
// such a definition compiles anywhere.
#pragma once

#include <chrono>
#include <cstdint>

namespace vornelle {

// Minutes, plus time to write `bytes` at the slowest speed a working
// volume has.
std::chrono::seconds placementLimit(int64_t bytes);

}  // namespace vornelle
