// The save-folder actions: "chooseDirectory" shows the macOS folder picker,
// "validateDirectory" checks a folder the extension remembers. Both answer
// with the resolved folder, or the user's text of why it cannot be used.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

Result<Response> chooseDirectory(const std::string& home);
Result<Response> validateDirectory(const std::string& home, const Message& request);

}  // namespace vornelle
