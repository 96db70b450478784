#include "state/user_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"

namespace vornelle {
namespace {

// The file holds a few keys; anything larger is not ours.
constexpr size_t kSettingsLimit = 64 * 1024;
constexpr std::string_view kMaxDownloadsKey = "maxDownloads";

std::string boundsText() {
  return "from " + std::to_string(kFewestMaxDownloads) + " to " + std::to_string(kMostMaxDownloads);
}

}  // namespace

std::string settingsPath(const std::string& stateDir) { return joinPath(stateDir, kSettingsName); }

Result<UserSettings> readSettings(const std::string& stateDir) {
  const std::string path = settingsPath(stateDir);
  UserSettings settings;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return settings;
  auto damaged = [&](const std::string& why) {
    return Error("The settings file " + path + " is damaged: " + why);
  };
  auto text = readFile(path, kSettingsLimit);
  if (!text) return damaged(text.error().text() + ".");
  auto document = parseJson(*text);
  if (!document || document->type != JsonNode::Type::object) {
    return damaged("it is not a JSON object.");
  }
  int64_t count = kDefaultMaxDownloads;
  if (!decodeFields(*document, {int64Field(kMaxDownloadsKey, &count)})) {
    return damaged("\"maxDownloads\" is not a whole number.");
  }
  if (count < kFewestMaxDownloads || count > kMostMaxDownloads) {
    return damaged("\"maxDownloads\" is " + std::to_string(count) + ", not " + boundsText() + ".");
  }
  settings.maxDownloads = static_cast<int>(count);
  return settings;
}

int maxDownloads(const std::string& stateDir) {
  auto settings = readSettings(stateDir);
  return settings ? settings->maxDownloads : kDefaultMaxDownloads;
}

Status setMaxDownloads(const std::string& stateDir, int count) {
  if (count < kFewestMaxDownloads || count > kMostMaxDownloads) {
    return Error("The number of downloads at once must be " + boundsText() + ".");
  }
  VN_TRY(makeDirs(stateDir, 0700));
  JsonValue value = JsonValue::object();
  value[std::string(kMaxDownloadsKey)] = count;
  return writeJSON(settingsPath(stateDir), value, Flush::beforeRename);
}

}  // namespace vornelle
