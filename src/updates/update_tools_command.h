// The front of `update-tools`: its arguments, what it prints for a person
// or for a program, and its exit status. The work is in tools_update.h.
#pragma once

#include <string>
#include <vector>

namespace vornelle {

// `update-tools [--auto | --heal | --check | --rollback] [--progress]`: the
// exit status (0, also when another update held the lock or none was due; 1
// for a failure). It prints one sentence (nothing for --auto and --heal);
// with --progress, for a program to read, "step <text>" and "progress
// <received> <total>" lines as it goes, then "say <sentence>" and a last
// line "result <JSON>" (the record with "busy", "notDue" and "newer").
int runToolsUpdateCommand(const std::string& stateDir, const std::vector<std::string>& args);

}  // namespace vornelle
