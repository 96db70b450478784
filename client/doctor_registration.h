// The doctor's rows for the browser registrations: one per browser of the
// table whose folder exists (its manifest must let the browser start our
// host), one line naming the absent browsers, and the overall row that
// fails when no browser has a valid manifest. Nothing of Vornelle installed
// (no host copy, no manifest of ours) is then as it should be, and only the
// overall row fails.
#pragma once

#include <string>
#include <vector>

#include "doctor_checks.h"

namespace vornelle {

// A host a valid manifest names, as a browser starts it.
struct RegisteredHost {
  std::string path;
  std::string origin;  // the first allowed origin, which a browser passes
};

struct RegistrationFindings {
  std::vector<CheckResult> rows;
  std::vector<RegisteredHost> hosts;  // each registered host once
  bool installed = false;             // anything of Vornelle is installed
};

RegistrationFindings checkRegistrations(const std::string& home);

}  // namespace vornelle
