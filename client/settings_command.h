// `vornelle-client set max-downloads N` and `set quality compatible|best`:
// one setting of settings.json at a time, the other kept as it is. Says what
// it did on standard output, or why not on standard error.
#pragma once

#include <string>
#include <vector>

namespace vornelle {

// `words` are the words after "set"; the exit status (1 with a usage line
// or the setting's own error).
int runSetCommand(const std::string& stateDir, const std::vector<std::string>& words);

}  // namespace vornelle
