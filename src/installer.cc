/*
 * Copies the tools and the running program into the state directory, then writes a manifest for
 * the browsers that points at that copy. install() first reads the program and checks the package,
 * next fills bin/ and records the yt-dlp floor, then writes the host copy, and registers it last.
 * A failure on the way ends it with that error and nothing is rolled back, so the order decides
 * what a failed run leaves behind.
 */
#include "installer.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "files.h"
#include "js_runtime.h"
#include "message.h"
#include "state_store.h"
#include "tool_version.h"
#include "tools_settings.h"
#include "update_record.h"

namespace vornelle {
namespace {

struct Tool {
  // Also the file name the tool gets in bin/.
  const char* name;
  const char* source;     // relative to the folder that holds the program
  bool optional = false;  // a package without it installs the rest
};

constexpr Tool kTools[] = {
    {"yt-dlp", "tools/yt-dlp"},
    {"ffmpeg", "tools/amd64/ffmpeg"},
    {"ffprobe", "tools/amd64/ffprobe"},
    // YouTube needs it; everything else works without.
    {kDenoName, "tools/deno", true},
};

// An empty file does not count, so a zero-byte copy in bin/ is replaced and one in the package is
// treated as missing. Links are followed; the execute permission is not looked at.
bool usableTool(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    // Only a strictly newer installed copy stays. With equal versions, or when either one cannot
    // be read, the packaged copy is written over it.
    return installed && packaged && compareVersions(*installed, *packaged) > 0;
  }
  if (name == kDenoName) {
    auto installed = denoVersion(target, limit);
    auto packaged = denoVersion(source, limit);
    return installed && packaged && compareVersions(*installed, *packaged) > 0;
  }
  // ffmpeg and ffprobe are not compared: the package's copy replaces them on every install.
  return false;
}

// The yt-dlp now in bin/ is the floor below which no update goes back.
Status recordYtDlpFloor(const std::string& stateDir) {
  auto version =
      toolVersion(joinPath(toolFolder(stateDir), "yt-dlp"), toolsSettings::versionLimit());
  if (!version) return okStatus();  // one that tells no version sets no floor
  return raiseUpdateFloor(stateDir, *version);
}

JsonValue manifest(const std::string& hostCopy) {
  std::vector<std::string> origins;
  for (std::string_view origin : config::kAllowedOrigins) origins.emplace_back(origin);
  response m;
  m["allowed_origins"] = origins;
  m["description"] = "Vornelle for macOS";
  m["name"] = kHostName;
  m["path"] = hostCopy;
  m["type"] = "stdio";
  return responseJson(std::move(m));
}

Status registerWith(const std::string& browserRoot, const JsonValue& document) {
  const std::string target = manifestPath(browserRoot);
  // For a required browser that is absent, this creates its folder too.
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
  // Read before anything is written, so an unreadable program leaves the state directory as it
  // was.
  auto program = readFile(executable);
  if (!program) return program.error();

  const std::string bin = toolFolder(stateDir);
  const std::string packageRoot = parentPath(executable);
  // All required tools are checked before the first write, so an incomplete package does not leave
  // bin/ half replaced.
  for (const Tool& tool : kTools) {
    if (!tool.optional && !usableTool(joinPath(packageRoot, tool.source))) {
      return Error(std::string("Missing ") + tool.name +
                   ". Extract the complete Vornelle ZIP and try again.");
    }
  }

  VN_TRY(makeDirs(bin, 0700));
  for (const Tool& tool : kTools) {
    // A copy already in bin/ from an earlier installation stays.
    if (tool.optional && !usableTool(joinPath(packageRoot, tool.source))) continue;
    if (keepsNewerInstalled(tool, joinPath(packageRoot, tool.source), joinPath(bin, tool.name))) {
      continue;
    }
    // One tool at a time in memory.
    auto bytes = readFile(joinPath(packageRoot, tool.source));
    if (!bytes) return bytes.error();
    VN_TRY(writeFile(joinPath(bin, tool.name), *bytes, 0700, Flush::beforeRename));
  }
  // Must follow the copying: it reads the version of whichever yt-dlp ended up in bin/.
  VN_TRY(recordYtDlpFloor(stateDir));
  const std::string hostCopy = hostCopyPath(stateDir);
  VN_TRY(writeFile(hostCopy, *program, 0700, Flush::beforeRename));

  const JsonValue document = manifest(hostCopy);
  for (const knownBrowser& browser : kBrowsers) {
    // The first failure ends the installation: if Chrome succeeds and Edge fails, Chrome's
    // manifest stays and no optional browser is tried.
    if (browser.required) VN_TRY(registerWith(browserFolder(home, browser.folder), document));
  }
  for (const knownBrowser& browser : kBrowsers) {
    const std::string root = browserFolder(home, browser.folder);
    // Without the folder check, registering would create folders for browsers the user does not
    // have.
    if (!browser.required && isFolder(root)) (void)registerWith(root, document);
  }
  return okStatus();
}

std::string installNotice(const std::string& stateDir) {
  // Looks at bin/, not at the package, so a Deno kept from before also silences the notice.
  return usableTool(joinPath(toolFolder(stateDir), kDenoName)) ? "" : kNoDenoNotice;
}

}  // namespace vornelle
