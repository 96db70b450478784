#include "install/installer.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/config.h"
#include "base/files.h"
#include "download/js_runtime.h"
#include "protocol/message.h"
#include "state/state_store.h"
#include "updates/archive_extract.h"
#include "updates/tool_version.h"
#include "updates/tools_settings.h"
#include "updates/update_record.h"
#include "updates/ytdlp_layout.h"

namespace vornelle {
namespace {

struct Tool {
  const char* name;
  const char* source;     // relative to the folder that holds the program
  bool optional = false;  // a package without it installs the rest
};

// yt-dlp's source is its directory build, a folder (the program and
// _internal/), or in older packages its single file.
constexpr Tool kTools[] = {
    {kYtDlpName, "tools/yt-dlp"},
    {"ffmpeg", "tools/amd64/ffmpeg"},
    {"ffprobe", "tools/amd64/ffprobe"},
    // YouTube needs it; everything else works without.
    {kDenoName, "tools/deno", true},
};

bool usableTool(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How long the installer waits for a running update of yt-dlp to end.
constexpr std::chrono::seconds kUpdatePatience{120};

bool usableSource(const Tool& tool, const std::string& path) {
  if (std::string_view(tool.name) == kYtDlpName && isFolder(path)) {
    return checkDirectoryBuild(path).ok();
  }
  return usableTool(path);
}

// An update may have installed a newer yt-dlp than the package carries, and
// an older package may carry an older Deno: the newer one stays.
bool keepsNewerInstalled(const Tool& tool, const std::string& source, const std::string& target) {
  if (!usableTool(target)) return false;
  const auto limit = toolsSettings::versionLimit();
  const std::string_view name = tool.name;
  if (name == "yt-dlp") {
    auto installed = toolVersion(target, limit);
    auto packaged = toolVersion(source, limit);
    return installed && packaged && compareVersions(*installed, *packaged) > 0;
  }
  if (name == kDenoName) {
    auto installed = denoVersion(target, limit);
    auto packaged = denoVersion(source, limit);
    return installed && packaged && compareVersions(*installed, *packaged) > 0;
  }
  return false;
}

// The package's directory build: copied into a work folder beside bin/,
// started there once (its first launch, slow on a Mac, is paid now and not
// at the user's first click; it also tells the version), and made current
// by one rename, unless an update installed a newer one.
Status installYtDlpFolder(const std::string& stateDir, const std::string& source) {
  auto work = createUniqueFolder(stateDir, std::string(kTempPrefix) + kUpdateWorkPrefix, 0700);
  if (!work) return work.error();
  Cleanup removeWork([&] { removeTree(*work); });
  const std::string copy = joinPath(*work, "build");
  UnpackOptions options;
  options.flush = true;
  VN_TRY(copyFolder(source, copy, options));
  VN_TRY(checkDirectoryBuild(copy));
  const auto limit = toolsSettings::versionLimit();
  auto packaged = toolVersion(joinPath(copy, directoryBuildProgram()), limit, *work);
  if (!packaged) {
    return Error("The yt-dlp in the package does not start: " + packaged.error().text());
  }
  auto installed = toolVersion(ytdlpPath(stateDir), limit);
  if (installed && compareVersions(*installed, *packaged) > 0) return okStatus();
  return installDirectoryBuild(stateDir, copy, *packaged);
}

// yt-dlp, under the update lock: an update must not change bin/yt-dlp
// meanwhile, nor take a build being put in place for a leftover.
Status installYtDlp(const std::string& stateDir, const Tool& tool, const std::string& source) {
  auto lock = holdUpdateLock(stateDir, kUpdatePatience);
  if (!lock) return lock.error();
  if (isFolder(source)) return installYtDlpFolder(stateDir, source);
  const std::string target = ytdlpPath(stateDir);
  if (keepsNewerInstalled(tool, source, target)) return okStatus();
  auto bytes = readFile(source);
  if (!bytes) return bytes.error();
  VN_TRY(writeFile(target, *bytes, 0700, Flush::beforeRename));
  removeUnusedBuilds(stateDir);
  return okStatus();
}

// The yt-dlp now in bin/ is the floor below which no update goes back.
Status recordYtDlpFloor(const std::string& stateDir) {
  auto version = toolVersion(ytdlpPath(stateDir), toolsSettings::versionLimit());
  if (!version) return okStatus();  // one that tells no version sets no floor
  return raiseUpdateFloor(stateDir, *version);
}

JsonValue manifest(const std::string& hostCopy) {
  std::vector<std::string> origins;
  for (std::string_view origin : config::kAllowedOrigins) origins.emplace_back(origin);
  JsonValue m = JsonValue::object();
  m["allowed_origins"] = origins;
  m["description"] = "Vornelle for macOS";
  m["name"] = kHostName;
  m["path"] = hostCopy;
  m["type"] = "stdio";
  return m;
}

Status registerWith(const std::string& browserRoot, const JsonValue& document) {
  const std::string target = manifestPath(browserRoot);
  VN_TRY(makeDirs(parentPath(target), 0755));
  return writeJSON(target, document, Flush::beforeRename);
}

}  // namespace

std::string browserFolder(const std::string& home, std::string_view browser) {
  return joinPath(joinPath(home, "Library/Application Support"), browser);
}

std::string manifestPath(const std::string& browserRoot) {
  return joinPath(joinPath(browserRoot, "NativeMessagingHosts"), std::string(kHostName) + ".json");
}

std::string hostCopyPath(const std::string& stateDir) {
  return joinPath(stateDir, "vornelle-host");
}

Status install(const std::string& home, const std::string& stateDir,
               const std::string& executable) {
  auto program = readFile(executable);
  if (!program) return program.error();

  const std::string bin = toolFolder(stateDir);
  const std::string packageRoot = parentPath(executable);
  for (const Tool& tool : kTools) {
    if (!tool.optional && !usableSource(tool, joinPath(packageRoot, tool.source))) {
      return Error(std::string("Missing ") + tool.name +
                   ". Extract the complete Vornelle ZIP and try again.");
    }
  }

  VN_TRY(makeDirs(bin, 0700));
  for (const Tool& tool : kTools) {
    const std::string source = joinPath(packageRoot, tool.source);
    if (tool.optional && !usableTool(source)) continue;
    if (std::string_view(tool.name) == kYtDlpName) {
      VN_TRY(installYtDlp(stateDir, tool, source));
      continue;
    }
    if (keepsNewerInstalled(tool, source, joinPath(bin, tool.name))) continue;
    // One tool at a time in memory.
    auto bytes = readFile(source);
    if (!bytes) return bytes.error();
    VN_TRY(writeFile(joinPath(bin, tool.name), *bytes, 0700, Flush::beforeRename));
  }
  VN_TRY(recordYtDlpFloor(stateDir));
  const std::string hostCopy = hostCopyPath(stateDir);
  VN_TRY(writeFile(hostCopy, *program, 0700, Flush::beforeRename));

  const JsonValue document = manifest(hostCopy);
  for (const KnownBrowser& browser : kBrowsers) {
    if (browser.required) VN_TRY(registerWith(browserFolder(home, browser.folder), document));
  }
  for (const KnownBrowser& browser : kBrowsers) {
    const std::string root = browserFolder(home, browser.folder);
    if (!browser.required && isFolder(root)) (void)registerWith(root, document);
  }
  return okStatus();
}

std::string installNotice(const std::string& stateDir) {
  return usableTool(joinPath(toolFolder(stateDir), kDenoName)) ? "" : kNoDenoNotice;
}

}  // namespace vornelle
