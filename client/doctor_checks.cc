/*
 * Each maker moves its strings into a CheckResult and fixes the status, while shellWord quotes
 * paths for the shell.
 */
#include "doctor_checks.h"

#include <utility>

namespace vornelle {

CheckResult ok(std::string check, std::string detail) {
  return {std::move(check), "ok", std::move(detail), ""};
}
CheckResult warn(std::string check, std::string detail, std::string fix) {
  return {std::move(check), "warn", std::move(detail), std::move(fix)};
}
CheckResult fail(std::string check, std::string detail, std::string fix) {
  return {std::move(check), "fail", std::move(detail), std::move(fix)};
}

std::string limitText() { return std::to_string(kProgramLimit.count()) + " seconds"; }

std::string shellWord(const std::string& path) {
  std::string out = "'";
  // A single quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vornelle
