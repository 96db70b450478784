// A reader for the status record in the one shape the host writes it: one
// object, no white space, each key spelled as written and present at most
// once, strings, plain numbers and a list of strings. "statusBatch" reads
// hundreds of these per request; a general JSON parse costs several times
// more than the file operations around it.
#pragma once

#include <string_view>

#include "state/download_status.h"

namespace vornelle {

// True with `out` filled when `text` has that shape and decodeStatusJson
// would read it as the same record; false (and `out` untouched) for anything
// else, which decodeStatusJson then judges. Never accepts a text that
// decodeStatusJson refuses (fuzz/status_readers_fuzz.cc compares the two).
bool decodeStatusFlat(std::string_view text, DownloadStatus* out);

// Reads a stored record: decodeStatusFlat, else decodeStatusJson.
Status decodeStatus(std::string_view text, DownloadStatus* out);

}  // namespace vornelle
