// Save folders and file names: the pattern table, the single-segment rule,
// save-folder resolution with creator sub-folders and title cleaning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// The five patterns; a text matches only whole. The ID is checked by a plain
// loop (isDownloadId), the others compiled once, on first use.
enum class Pattern { id, numericVideoID, videoExt, telegramFolder, telegramFile };
bool matches(Pattern pattern, std::string_view text);
// Pattern::id without a regular expression: exactly 32 of "0-9a-f".
bool isDownloadId(std::string_view text);

// True for a code point 0-31 or 127-159 in UTF-8 text (invalid bytes never are).
bool containsControlCharacter(std::string_view text);

// May the text serve as one folder or file name?
bool cleanSegment(std::string_view segment);

// The most creator sub-folders a request may name: a creator path is at
// most site, creator and collection ("downloadAuthorItem" sends 2 or 3).
inline constexpr size_t kMaxCreatorSegments = 3;

// May a page-chosen text name a creator sub-folder? A clean segment that
// is not hidden (no leading ".") and that Finder would not take for an
// application or other package (".app", ".pkg", ... in any letter case).
bool creatorSegment(std::string_view segment);

// Resolves the save folder (empty: <home>/Downloads), then makes each
// sub-folder below it (0755), refusing links and existing sub-folders of
// another user. Fails with the user's text; a sub-folder the volume would
// not make keeps mkdir's errno (EILSEQ: a name APFS refuses).
Result<std::string> downloadDirectory(const std::string& home, const std::string& requested,
                                      const std::vector<std::string>& subFolders);

// macOS asks the user before a program may read or write in ~/Downloads,
// ~/Desktop, ~/Documents, iCloud Drive and volumes other than the start-up
// disk, and asks about vornelle-host itself (browsers start native hosts as
// responsible for themselves). A refusal is final: stat still works, but
// opening, listing and creating fail with EPERM, and a user told "not
// writable" would choose another folder instead of allowing this one.
bool privacyProtected(const std::string& home, const std::string& folder);
inline constexpr char kPrivacyRefused[] =
    "macOS keeps Vornelle out of this folder. Allow it in System Settings › Privacy & "
    "Security › Files and Folders (vornelle-host), or choose another folder.";
// kPrivacyRefused for EPERM in a protected folder, else `otherwise`.
std::string refusalSentence(int err, const std::string& home, const std::string& folder,
                            const std::string& otherwise);

// A file-name stem from a video title; never empty.
std::string downloadTitle(std::string_view title);
// The same from the title's printable ASCII alone, for a volume that refused
// the first ("Illegal byte sequence": APFS refuses code points newer than
// it knows); never empty.
std::string plainTitle(std::string_view title);
// The printable ASCII of a text (U+0020 to U+007E), everything else left out.
std::string printableAscii(std::string_view text);

}  // namespace vornelle
