// Runs the built vornelle-client with a temporary HOME, for its commands that
// read the user's setup (doctor, list).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_harness.h"

namespace vornelle::testing {

inline std::string clientPath() { return VORNELLE_CLIENT_PATH; }

// `search` is the client's PATH: an empty folder keeps the machine's own
// tools out of its tool lookup.
inline HostRun runClient(const std::string& home, const std::vector<std::string>& args,
                         const std::string& search) {
  HostOptions options;
  options.program = clientPath();
  options.args = args;
  options.env = {{"HOME", home}, {"PATH", search}};
  return runHost(options);
}

// The output of a --json command; a discarded value when it is no JSON.
inline nlohmann::json jsonOutput(const HostRun& run) {
  return nlohmann::json::parse(run.out, nullptr, false);
}

}  // namespace vornelle::testing
