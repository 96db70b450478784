/*
 * Takes the version from the program's first line, provided it reads "deno " and then a dotted
 * version.
 */
#include "download/js_runtime.h"

#include "updates/tool_version.h"

namespace vornelle {

Result<std::string> denoVersion(const std::string& program, std::chrono::seconds limit) {
  auto line = versionLine(program, limit);
  if (!line) return line.error();
  constexpr std::string_view kPrefix = "deno ";
  std::string_view text = *line;
  if (!text.starts_with(kPrefix)) return Error("it printed no Deno version.");
  text.remove_prefix(kPrefix.size());
  // Without a further space find gives npos and substr takes the whole rest, so a bare "deno
  // 2.9.6" passes too.
  const std::string_view version = text.substr(0, text.find(' '));
  if (!isDottedVersion(version)) return Error("it printed no Deno version.");
  return std::string(version);
}

}  // namespace vornelle
