// `vornelle-client update [--check | --rollback]`: runs the host's
// `update-tools` in the foreground, draws its download as a progress bar on
// standard error and prints what happened on standard output.
#pragma once

#include <string>

namespace vornelle {

enum class UpdateRequest { update, check, rollback };

// The host's exit status (1 also when the host cannot be run).
int runUpdateCommand(const std::string& host, UpdateRequest request);

}  // namespace vornelle
