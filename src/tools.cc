/*
 * Both functions return an error for any input; findTool puts the requested name in its text,
 * prepareDownload's is fixed.
 */
#include "tools.h"

namespace vornelle {

Result<std::string> findTool(const std::string&, const std::string& name) { return Error("Vornelle could not find " + name + ". Run install.command from the complete Mac package."); }
Result<downloadArguments> prepareDownload(const std::string&, const message&) { return Error("Only HTTP and HTTPS video URLs are supported."); }

}  // namespace vornelle
