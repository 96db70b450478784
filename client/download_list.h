// `vornelle-client list`: every download the state directory holds, read as
// the extension's polling reads it (the stale-worker rule included), most
// recently changed first. The doctor counts the same records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "download_records.h"

namespace vornelle {

// "3 s", "12 min", "5 h", "40 d": how long before `now` the time lies.
std::string ageText(time_t then, time_t now);
// Decimal units, as Finder shows sizes: "512 B", "1.2 MB".
std::string sizeText(int64_t bytes);

// Prints the downloads as a table or a JSON array; the exit status.
int listCommand(const std::string& stateDir, bool json, std::FILE* out);

}  // namespace vornelle
