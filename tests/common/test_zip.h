// ZIP archives made for the tests by tests/common/zip_tool.py: entries as
// listed (names, kinds and modes exactly as given, wrong ones included), or
// a folder's contents as yt-dlp's release tooling would pack them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vornelle::testing {

// Each entry: {"name", "type": "file"|"dir"|"link"|"device", "mode",
// "data" (content or link target), "zeros" (that many zero bytes),
// "random" (that many random bytes)}.
void makeZip(const std::string& out, const nlohmann::json& entries);
// `folder`'s contents at the archive's root, modes and links kept.
void zipFolder(const std::string& out, const std::string& folder);

}  // namespace vornelle::testing
