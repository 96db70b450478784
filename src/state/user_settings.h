// The user's own settings, kept in <stateDir>/settings.json and read at each
// download start: for now the number of downloads that may run at once.
#pragma once

#include <string>

#include "base/result.h"

namespace vornelle {

inline constexpr int kDefaultMaxDownloads = 3;
inline constexpr int kFewestMaxDownloads = 1;
inline constexpr int kMostMaxDownloads = 16;
inline constexpr const char* kSettingsName = "settings.json";

std::string settingsPath(const std::string& stateDir);

struct UserSettings {
  int maxDownloads = kDefaultMaxDownloads;
};

// A missing file holds the defaults; a damaged one (unreadable, not a JSON
// object, a value of the wrong type or out of bounds) is a failure that says
// what is wrong with it.
Result<UserSettings> readSettings(const std::string& stateDir);

// The limit in force: the setting, or the default when the file is damaged.
int maxDownloads(const std::string& stateDir);

// Replaces the file atomically (creating the state folder) with `count`,
// which must lie within 1..16; a damaged file is replaced whole.
Status setMaxDownloads(const std::string& stateDir, int count);

}  // namespace vornelle
