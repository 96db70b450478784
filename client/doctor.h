// `vornelle-client doctor`: the user's setup as the browsers and the host see
// it (a registration row for each browser that is there and one line for the
// absent ones, the registered host itself, the state folder, the tools, the
// downloads and their leftovers, the default save folder), each finding with
// the one thing to do about it. With nothing of Vornelle installed, only the
// overall registration fails.
//
// It changes nothing on disk but for one probe file in the state folder,
// removed at once, and every program it starts is killed at a time limit.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "doctor_checks.h"

namespace vornelle {

// Every check, in a fixed order, for the user whose home folder is `home`.
std::vector<CheckResult> runChecks(const std::string& home);

// One line per check (and its fix), then a summary line; colour codes only
// when `colour`. With `json`, an array of {"check","status","detail","fix"}.
void printChecks(const std::vector<CheckResult>& results, bool json, bool colour, std::FILE* out);

// 0 when no check failed, 1 otherwise.
int doctorExitStatus(const std::vector<CheckResult>& results);

}  // namespace vornelle
