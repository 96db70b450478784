/*
 * Runs a program with --version under a time limit and accepts it as Deno only if it exits
 * successfully and its first output line carries a well-formed version.
 */
#include "js_runtime.h"

#include "subprocess.h"

namespace vornelle {

Result<std::string> denoVersion(const std::string& program, std::chrono::seconds limit) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.pipeStdout = true;
  options.newProcessGroup = true;
  auto run = runProcess(options, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!run) return run.error();
  if (run->timedOut) {
    return Error("it did not answer --version within " + std::to_string(limit.count()) +
                 " seconds.");
  }
  if (!run->status.success()) {
    return Error(run->status.exited
                     ? "it exited with status " + std::to_string(run->status.code) + "."
                     : "it was killed by signal " + std::to_string(run->status.code) + ".");
  }
  constexpr std::string_view kPrefix = "deno ";
  // With no newline, find gives npos and substr keeps the whole output; the space search below
  // works alike, so "deno 2.1.4 (stable)" and "deno 2.1.4" both yield "2.1.4".
  std::string_view line = std::string_view(run->out).substr(0, run->out.find('\n'));
  if (line.substr(0, kPrefix.size()) != kPrefix) return Error("it printed no Deno version.");
  line.remove_prefix(kPrefix.size());
  const std::string_view version = line.substr(0, line.find(' '));
  bool shape =
      !version.empty() && version.size() <= 40 && version.front() != '.' && version.back() != '.';
  for (size_t i = 0; shape && i < version.size(); ++i) {
    const char c = version[i];
    // The front() check above already ruled out a leading dot, so version[i - 1] is never read at
    // i == 0; "2..1" fails here.
    shape = (c >= '0' && c <= '9') || (c == '.' && version[i - 1] != '.');
  }
  if (!shape) return Error("it printed no Deno version.");
  return std::string(version);
}

}  // namespace vornelle
