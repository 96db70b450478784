// What every check of the doctor is made of: a finding says what was looked
// at, what was found and the one thing to do, made by ok, warn or fail. A
// program a check starts gets kProgramLimit to answer, then it is killed.
#pragma once

#include <chrono>
#include <string>

namespace vornelle {

struct CheckResult {
  std::string check;   // what was looked at, e.g. "registration: Google Chrome"
  std::string status;  // "ok", "warn" or "fail"
  std::string detail;  // what was found
  std::string fix;     // the one thing to do; empty when ok
};

CheckResult ok(std::string check, std::string detail);
CheckResult warn(std::string check, std::string detail, std::string fix);
CheckResult fail(std::string check, std::string detail, std::string fix);

inline constexpr std::chrono::seconds kProgramLimit{4};
std::string limitText();  // kProgramLimit for a sentence: "4 seconds"

// The fixes for a broken or a missing piece of the installation.
inline constexpr char kReinstall[] = "Run install.command from the Vornelle package again.";
inline constexpr char kReinstallComplete[] =
    "Run install.command from the complete Vornelle package.";

// A path as a shell word, for fixes the user may paste into Terminal.
std::string shellWord(const std::string& path);

}  // namespace vornelle
