/*
 * Loads and stores two settings as one JSON object, with a single table translating qualities to
 * and from their names. readSettings does the checking and reports the first problem it meets;
 * maxDownloads and pictureQuality turn such a failure into the default. The two setters check
 * their argument, read the current settings, change one field and hand the pair to writeSettings,
 * so a write carries both keys. Nothing is cached between calls.
 */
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
constexpr std::string_view kQualityKey = "quality";
constexpr size_t kShownQualityLimit = 32;

struct QualityNameEntry {
  PictureQuality quality;
  std::string_view name;
};
constexpr QualityNameEntry kQualityNames[] = {
    {PictureQuality::compatible, "compatible"},
    {PictureQuality::best, "best"},
};

std::string boundsText() {
  return "from " + std::to_string(kFewestMaxDownloads) + " to " + std::to_string(kMostMaxDownloads);
}

bool withinBounds(int64_t count) {
  return count >= kFewestMaxDownloads && count <= kMostMaxDownloads;
}

// The settings a write starts from: the file's, or the defaults when it is
// missing or damaged (a damaged file is replaced whole).
UserSettings settingsToKeep(const std::string& stateDir) {
  auto settings = readSettings(stateDir);
  return settings ? *settings : UserSettings{};
}

Status writeSettings(const std::string& stateDir, const UserSettings& settings) {
  VN_TRY(makeDirs(stateDir, 0700));
  JsonValue value = JsonValue::object();
  value[std::string(kMaxDownloadsKey)] = settings.maxDownloads;
  value[std::string(kQualityKey)] = std::string(qualityName(settings.quality));
  // The bytes reach storage before the rename, so a power cut leaves the old file or the new one
  // whole.
  return writeJSON(settingsPath(stateDir), value, Flush::beforeRename);
}

}  // namespace

std::string_view qualityName(PictureQuality quality) {
  for (const auto& entry : kQualityNames) {
    if (entry.quality == quality) return entry.name;
  }
  return {};
}

std::optional<PictureQuality> parsePictureQuality(std::string_view name) {
  for (const auto& entry : kQualityNames) {
    if (entry.name == name) return entry.quality;
  }
  return std::nullopt;
}

std::string settingsPath(const std::string& stateDir) { return joinPath(stateDir, kSettingsName); }

Result<UserSettings> readSettings(const std::string& stateDir) {
  const std::string path = settingsPath(stateDir);
  UserSettings settings;
  struct stat st;
  // Only a name that does not exist gives the defaults. lstat does not follow links, so a dangling
  // link gets past this line and is reported as damaged when the read fails.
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
  // One key at a time, so that the failure names the key that is wrong.
  int64_t count = kDefaultMaxDownloads;
  if (!decodeFields(*document, {int64Field(kMaxDownloadsKey, &count)})) {
    return damaged("\"maxDownloads\" is not a whole number.");
  }
  // Checked at 64 bits, before the cast to int below: 4294967299 would otherwise narrow to 3 and
  // pass for a valid limit.
  if (!withinBounds(count)) {
    return damaged("\"maxDownloads\" is " + std::to_string(count) + ", not " + boundsText() + ".");
  }
  // Starts as the default's name, so a file without this key goes through the same lookup as one
  // that has it.
  std::string quality(qualityName(kDefaultPictureQuality));
  if (!decodeFields(*document, {textField(kQualityKey, &quality)})) {
    return damaged("\"quality\" is not a string.");
  }
  auto known = parsePictureQuality(quality);
  if (!known) {
    // A long value is not worth repeating in the doctor's row.
    const std::string shown =
        quality.size() <= kShownQualityLimit ? encodeJson(JsonValue(quality)) + ", " : "";
    return damaged("\"quality\" is " + shown + "not \"compatible\" or \"best\".");
  }
  settings.maxDownloads = static_cast<int>(count);
  settings.quality = *known;
  return settings;
}

int maxDownloads(const std::string& stateDir) {
  auto settings = readSettings(stateDir);
  return settings ? settings->maxDownloads : kDefaultMaxDownloads;
}

PictureQuality pictureQuality(const std::string& stateDir) {
  auto settings = readSettings(stateDir);
  return settings ? settings->quality : kDefaultPictureQuality;
}

Status setMaxDownloads(const std::string& stateDir, int count) {
  // A stored 0 would make the next readSettings call the whole file damaged, and pictureQuality
  // would then fall back to its default too.
  if (!withinBounds(count)) {
    return Error("The number of downloads at once must be " + boundsText() + ".");
  }
  UserSettings settings = settingsToKeep(stateDir);
  settings.maxDownloads = count;
  return writeSettings(stateDir, settings);
}

Status setPictureQuality(const std::string& stateDir, PictureQuality quality) {
  // A cast can give the enum a value outside the table; its name is empty, and readSettings would
  // refuse a file holding that.
  if (qualityName(quality).empty()) {
    return Error("The picture quality must be \"compatible\" or \"best\".");
  }
  UserSettings settings = settingsToKeep(stateDir);
  settings.quality = quality;
  return writeSettings(stateDir, settings);
}

}  // namespace vornelle
