// Files that other processes read, replaced whole by one rename.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vornelle {

// The name prefix of our temporary files, in every folder we write in.
inline constexpr const char* kTempPrefix = ".vornelle-";

// Replaces `path` atomically with `bytes` and gives it exactly `mode`: a new
// ".vornelle-*" file in the same folder, then one rename. On failure the target
// is unchanged and no temporary file remains. With Flush::beforeRename the
// bytes reach storage before the rename does (orderedSync), so a power cut
// leaves the old file or the new one whole, never an empty one: for installed
// files and final records, not for the running records rewritten twice a second.
enum class Flush { none, beforeRename };
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode,
                 Flush flush = Flush::none);
// encodeJson + writeFile with mode 0600.
Status writeJSON(const std::string& path, const JsonValue& value, Flush flush = Flush::none);

// Whether a file can be made in `folder`, as its modes and macOS's privacy
// rules decide (stat and access pass where the latter refuse): a hidden
// probe file made and removed at once. A failure keeps its errno: EPERM for
// a privacy refusal, EACCES for the modes.
Status probeCreation(const std::string& folder);

}  // namespace vornelle
