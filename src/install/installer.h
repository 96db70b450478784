// `install`: copy the tools and the host into the state directory and
// register the host copy with the browsers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr const char* kHostName = "com.quendra.video_downloader";

// The browsers that read our manifest, by their folder below
// ~/Library/Application Support (a Chromium-based browser reads
// <its folder>/NativeMessagingHosts/<host name>.json). The installer, the
// doctor and the uninstaller all go by this one table. Chrome and Edge decide whether installation
// succeeds and are registered even when absent; the others only when their
// folder exists, and their failures are ignored.
struct KnownBrowser {
  std::string_view name;
  std::string_view folder;
  bool required;
};
inline constexpr KnownBrowser kBrowsers[] = {
    {"Google Chrome", "Google/Chrome", true},
    {"Microsoft Edge", "Microsoft Edge", true},
    {"Google Chrome Beta", "Google/Chrome Beta", false},
    {"Google Chrome Dev", "Google/Chrome Dev", false},
    {"Google Chrome Canary", "Google/Chrome Canary", false},
    {"Microsoft Edge Beta", "Microsoft Edge Beta", false},
    {"Microsoft Edge Dev", "Microsoft Edge Dev", false},
    {"Microsoft Edge Canary", "Microsoft Edge Canary", false},
    {"Chromium", "Chromium", false},
    {"Brave", "BraveSoftware/Brave-Browser", false},
    {"Brave Beta", "BraveSoftware/Brave-Browser-Beta", false},
    {"Brave Nightly", "BraveSoftware/Brave-Browser-Nightly", false},
    {"Vivaldi", "Vivaldi", false},
    {"Opera", "com.operasoftware.Opera", false},
    {"Opera GX", "com.operasoftware.OperaGX", false},
    {"Arc", "Arc/User Data", false},
    {"Yandex Browser", "Yandex/YandexBrowser", false},
};

// <home>/Library/Application Support/<browser folder>
std::string browserFolder(const std::string& home, std::string_view browser);
// <browser folder>/NativeMessagingHosts/com.quendra.video_downloader.json
std::string manifestPath(const std::string& browserRoot);
// The host copy the manifests point at: <stateDir>/vornelle-host
std::string hostCopyPath(const std::string& stateDir);

Status install(const std::string& home, const std::string& stateDir, const std::string& executable);

// What to tell the user after a successful installation, or "": that
// YouTube needs Deno when none was installed (the package had none).
std::string installNotice(const std::string& stateDir);

}  // namespace vornelle
