// The host's one request cycle: read the request frame, answer it through the
// action table, write the reply.
#pragma once

#include <string>

#include "base/result.h"

namespace vornelle {

// Reads one request from `in` and answers it on `out`. A failing action is
// answered with one {"error"} reply; the outcome is that of the last write
// (or of the read, when no request could be read).
Status serve(int in, int out, const std::string& home, const std::string& stateDir);

}  // namespace vornelle
