/*
 * Asks programs for their version and puts versions in order. versionLine runs the program through
 * runEndingWithUs, and toolVersion lets its answer through only if isDottedVersion accepts it.
 * compareVersions relies on that shape, as it turns characters into digits without checking them.
 */
#include "updates/tool_version.h"

#include <signal.h>

#include <algorithm>

#include "base/files.h"
#include "base/termination.h"

namespace vornelle {

Result<RunResult> runEndingWithUs(ProcessOptions options, std::chrono::seconds limit) {
  options.newProcessGroup = true;
  // A signal while it starts waits for its registration.
  HoldTermination hold;
  // Runs once the child's group exists. A signal held back until now may already have asked us to
  // end, so the new group is killed here before the hold is released.
  options.started = [&hold](pid_t group) {
    setTerminationGroup(group);
    if (terminationRequested()) ::kill(-group, SIGKILL);
    hold.release();
  };
  // Cleared on every return, so a later signal cannot hit an unrelated group that has been given
  // the same number.
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  return runProcess(options, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

Result<std::string> versionLine(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.workingDirectory = workingDirectory;
  options.pipeStdout = true;
  // The one-file Mac build starts a child: a time-out stops them both.
  auto run = runEndingWithUs(options, limit);
  if (!run) return run.error();
  if (run->timedOut) {
    return Error("it did not answer --version within " + std::to_string(limit.count()) +
                 " seconds.");
  }
  if (!run->status.success()) {
    return Error("it " + exitText(run->status) + ".");
  }
  std::string_view out = run->out;
  // Without a newline the whole output is the line; no output gives an empty string, which
  // toolVersion then refuses.
  out = out.substr(0, out.find('\n'));
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return std::string(out);
}

bool isDottedVersion(std::string_view text) {
  // Refusing a leading dot also keeps text[i - 1] below from being read at i = 0.
  bool shape = !text.empty() && text.size() <= 40 && text.front() != '.' && text.back() != '.';
  for (size_t i = 0; shape && i < text.size(); ++i) {
    const char c = text[i];
    shape = (c >= '0' && c <= '9') || (c == '.' && text[i - 1] != '.');
  }
  return shape;
}

Result<std::string> toolVersion(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory) {
  auto line = versionLine(program, limit, workingDirectory);
  if (!line) return line.error();
  if (!isDottedVersion(*line)) return Error("it printed no version.");
  return *line;
}

int compareVersions(std::string_view a, std::string_view b) {
  // Takes one group off the front. Used-up text gives -1, below even a group of 0, so "2026.1" is
  // lower than "2026.1.0".
  auto nextGroup = [](std::string_view* text) -> long long {
    if (text->empty()) return -1;
    long long value = 0;
    size_t i = 0;
    for (; i < text->size() && (*text)[i] != '.'; ++i) {
      // Digits stop counting once the value reaches 10^12, so a long group cannot overflow.
      if (value < 1'000'000'000'000LL) value = value * 10 + ((*text)[i] - '0');
    }
    text->remove_prefix(i == text->size() ? i : i + 1);
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const long long x = nextGroup(&a);
    const long long y = nextGroup(&b);
    // The first differing group decides: 2025.9.30 is below 2025.10.1 because 9 < 10, where
    // comparing text would say otherwise.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string higherVersion(const std::string& a, const std::string& b) {
  // An empty version loses to any other, so a record without a floor does no harm.
  return compareVersions(a, b) >= 0 ? a : b;
}

// The result points into `output`, which must outlive it.
std::optional<std::string_view> verboseLine(std::string_view output, std::string_view prefix) {
  while (!output.empty()) {
    std::string_view line = output.substr(0, output.find('\n'));
    // The last line may have no newline to skip, hence the min.
    output.remove_prefix(std::min(output.size(), line.size() + 1));
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
  }
  return std::nullopt;
}

}  // namespace vornelle
