// `install`: copy the tools and the host into the state directory and
// register the host copy with the browsers.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace vornelle {

inline constexpr const char* kHostName = "com.quendra.video_downloader";

// The browsers that read our manifest, by their folder below
// ~/Library/Application Support. Chrome and Edge decide whether installation
// succeeds and are registered even when absent; the others only when their
// folder exists, and their failures are ignored.
struct knownBrowser {
  std::string_view name;
  std::string_view folder;
  bool required;
};
inline constexpr knownBrowser kBrowsers[] = {
    {"Google Chrome", "Google/Chrome", true},
    {"Microsoft Edge", "Microsoft Edge", true},
    {"Chromium", "Chromium", false},
    {"Brave", "BraveSoftware/Brave-Browser", false},
    {"Vivaldi", "Vivaldi", false},
    {"Arc", "Arc/User Data", false},
};

// <home>/Library/Application Support/<browser folder>
std::string browserFolder(const std::string& home, std::string_view browser);
// <browser folder>/NativeMessagingHosts/com.quendra.video_downloader.json
std::string manifestPath(const std::string& browserRoot);
// The host copy the manifests point at: <stateDir>/vornelle-host
std::string hostCopyPath(const std::string& stateDir);

Status install(const std::string& home, const std::string& stateDir, const std::string& executable);

}  // namespace vornelle
