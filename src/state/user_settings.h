// The user's own settings, kept in <stateDir>/settings.json and read at each
// download start: the number of downloads that may run at once, and the
// picture quality the worker asks yt-dlp for. Every write replaces the file
// atomically with both settings, the one changed and the other as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

inline constexpr int kDefaultMaxDownloads = 3;
inline constexpr int kFewestMaxDownloads = 1;
inline constexpr int kMostMaxDownloads = 16;
inline constexpr const char* kSettingsName = "settings.json";

// compatible: streams a Mac plays without conversion first (H.264 or HEVC
// video, AAC sound; on most sites up to 1080p, nothing re-encoded).
// best: the picture by resolution first, even where only VP9 or AV1 offers
// it, then converted to a codec QuickTime plays.
enum class PictureQuality { compatible, best };
inline constexpr PictureQuality kDefaultPictureQuality = PictureQuality::compatible;

// The name in the file and on the client's command line: "compatible" or
// "best" (empty for a value that is neither).
std::string_view qualityName(PictureQuality quality);
// The quality of that exact name; nothing for any other text.
std::optional<PictureQuality> parsePictureQuality(std::string_view name);

std::string settingsPath(const std::string& stateDir);

struct UserSettings {
  int maxDownloads = kDefaultMaxDownloads;
  PictureQuality quality = kDefaultPictureQuality;
};

// A missing file holds the defaults, and so does a missing key; a damaged
// file (unreadable, not a JSON object, a value of the wrong type, out of
// bounds or unknown) is a failure that says what is wrong with it.
Result<UserSettings> readSettings(const std::string& stateDir);

// The limit in force: the setting, or the default when the file is damaged.
int maxDownloads(const std::string& stateDir);
// The quality in force: the setting, or the default when the file is damaged.
PictureQuality pictureQuality(const std::string& stateDir);

// Replace the file atomically (creating the state folder) with the one
// setting given and the other as the file holds it; a damaged file is
// replaced whole, the other setting then at its default. `count` must lie
// within 1..16.
Status setMaxDownloads(const std::string& stateDir, int count);
Status setPictureQuality(const std::string& stateDir, PictureQuality quality);

}  // namespace vornelle
