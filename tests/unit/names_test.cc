// The pattern table, the single-segment rule, title cleaning and save-folder
// resolution on real temporary folders.
#include "policy/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_files.h"

namespace vornelle {
namespace {

// ---- patterns ----

struct PatternCase {
  // The three fields make one row of the table. The rows below are grouped by pattern, and each
  // group is instantiated under its own prefix, so a failing test name tells which pattern broke.
  Pattern pattern;
  std::string text;
  bool matches;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter of a failed row. PrintToString escapes control bytes, so a text ending in a newline
// stays readable in the report.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class PatternTable : public ::testing::TestWithParam<PatternCase> {};

// One body serves the whole table. The match has to cover the entire text, which is why many rows
// take an accepted text and add one character, often a trailing newline that a "$" anchor in some
// regex engines would let through.
TEST_P(PatternTable, MatchesOnlyWholeText) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(matches(c.pattern, c.text), c.matches) << "\"" << c.text << "\"";
}

// This is the accepted sample of 32 lower-case hexadecimal digits. The refused rows below are
// mostly derived from it, so changing its length or its letters changes what they prove.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Length and alphabet are tested apart. Adding "0" gives 33 characters and substr(1) gives 31,
// both refused for length. "../" plus the 29 characters of substr(3) is again 32 long, so that row
// can fail only on its characters. The upper-case row shows that case matters.
INSTANTIATE_TEST_SUITE_P(Id, PatternTable,
                         ::testing::Values(PatternCase{Pattern::id, kID, true},
                                           PatternCase{Pattern::id,
                                                       "0123456789ABCDEF0123456789abcdef", false},
                                           PatternCase{Pattern::id, kID + "\n", false},
                                           PatternCase{Pattern::id, kID + "0", false},
                                           PatternCase{Pattern::id, kID.substr(1), false},
                                           PatternCase{Pattern::id, "../" + kID.substr(3), false},
                                           PatternCase{Pattern::id, "", false}));

// The accepted length runs from 1 to 24 digits: 24 nines pass and 25 fail. The last row is a digit
// in Unicode but not in ASCII, so a digit test that follows Unicode classes would wrongly accept
// it.
INSTANTIATE_TEST_SUITE_P(
    NumericVideoID, PatternTable,
    ::testing::Values(PatternCase{Pattern::numericVideoID, "7", true},
                      PatternCase{Pattern::numericVideoID, std::string(24, '9'), true},
                      PatternCase{Pattern::numericVideoID, std::string(25, '9'), false},
                      PatternCase{Pattern::numericVideoID, "", false},
                      PatternCase{Pattern::numericVideoID, "-1", false},
                      PatternCase{Pattern::numericVideoID, "12\n", false},
                      PatternCase{Pattern::numericVideoID, "\xd9\xa1", false}));  // Arabic-Indic 1

// The text is the extension with its dot, in lower case. ".mp3" has the same shape as ".mp4" and
// is still refused, so the pattern has to know the extensions and not just their form.
INSTANTIATE_TEST_SUITE_P(VideoExt, PatternTable,
                         ::testing::Values(PatternCase{Pattern::videoExt, ".mp4", true},
                                           PatternCase{Pattern::videoExt, ".m2ts", true},
                                           PatternCase{Pattern::videoExt, ".3gp", true},
                                           PatternCase{Pattern::videoExt, "mp4", false},
                                           PatternCase{Pattern::videoExt, ".MP4", false},
                                           PatternCase{Pattern::videoExt, ".mp3", false},
                                           PatternCase{Pattern::videoExt, ".mp4\n", false},
                                           PatternCase{Pattern::videoExt, "x.mp4", false},
                                           PatternCase{Pattern::videoExt, ".", false}));

// The name before the underscore must not be empty but may hold underscores itself, as "a_b_1"
// shows. A number of 13 digits with a minus sign passes and one of 16 digits fails. A second
// underscore needs digits after it, so "Channel_12_" is refused.
INSTANTIATE_TEST_SUITE_P(
    TelegramFolder, PatternTable,
    ::testing::Values(PatternCase{Pattern::telegramFolder, "Channel_-1001234567890", true},
                      PatternCase{Pattern::telegramFolder, "Channel_-1001234567890_20240131", true},
                      PatternCase{Pattern::telegramFolder, "a_b_1", true},
                      PatternCase{Pattern::telegramFolder, "\xe9\xa2\x91\xe9\x81\x93_42", true},
                      // A malformed byte counts as U+FFFD, which "." matches.
                      PatternCase{Pattern::telegramFolder, "\xff_42", true},
                      PatternCase{Pattern::telegramFolder, "_-1001234567890", false},
                      PatternCase{Pattern::telegramFolder, "Channel-1001234567890", false},
                      PatternCase{Pattern::telegramFolder, "Channel_1234567890123456", false},
                      PatternCase{Pattern::telegramFolder, "Channel_12_", false},
                      PatternCase{Pattern::telegramFolder, "a\nb_12", false},
                      PatternCase{Pattern::telegramFolder, "Channel_12\n", false}));

// The rows sit on the limits. After the eight digits and the hyphen, three digits fail while four
// and nine pass. The extension fails with one character ("m") or six ("mpeg45") and passes with
// five ("mpeg4"). Free text may come before the date, but not a newline.
INSTANTIATE_TEST_SUITE_P(
    TelegramFile, PatternTable,
    ::testing::Values(PatternCase{Pattern::telegramFile, "20240131-1234.mp4", true},
                      PatternCase{Pattern::telegramFile, "Clip 20240131-123456789.webm", true},
                      PatternCase{Pattern::telegramFile, "\xff 20240131-1234.mp4", true},
                      PatternCase{Pattern::telegramFile, "20240131-123.mp4", false},
                      PatternCase{Pattern::telegramFile, "20240131-1234.MP4", false},
                      PatternCase{Pattern::telegramFile, "20240131-1234.m", false},
                      PatternCase{Pattern::telegramFile, "20240131-1234.mpeg4", true},
                      PatternCase{Pattern::telegramFile, "20240131-1234.mpeg45", false},
                      PatternCase{Pattern::telegramFile, "a\n20240131-1234.mp4", false},
                      PatternCase{Pattern::telegramFile, "20240131-1234.mp4\n", false}));

// ---- control characters and segments ----

TEST(ControlCharacter, ReadsUTF8CodePoints) {
  // The checks in this test work on decoded code points, not on bytes. U+0080 to U+009F are
  // controls just like the ASCII ones, yet in UTF-8 they take two bytes, so a plain byte
  // comparison would misjudge them.
  EXPECT_TRUE(containsControlCharacter("a\tb"));
  // The explicit length 3 keeps the zero byte inside the string. Built from the bare literal, the
  // string would end after "a" and the check would test nothing.
  EXPECT_TRUE(containsControlCharacter(std::string("a\0b", 3)));
  EXPECT_TRUE(containsControlCharacter("\x7f"));
  EXPECT_TRUE(containsControlCharacter("\xc2\x80"));   // U+0080
  EXPECT_TRUE(containsControlCharacter("\xc2\x85"));   // U+0085, next line
  EXPECT_TRUE(containsControlCharacter("\xc2\x9f"));   // U+009F
  // U+00A0 is the first code point after the control range 0x80 to 0x9F, so this line and the one
  // before it pin the upper limit from both sides.
  EXPECT_FALSE(containsControlCharacter("\xc2\xa0"));  // U+00A0
  EXPECT_FALSE(containsControlCharacter("plain \xe4\xbd\xa0 text"));
  // Malformed bytes are U+FFFD, never a control, even where their value is.
  EXPECT_FALSE(containsControlCharacter("\x85"));
  // Both bytes are continuation bytes without a lead byte. Read as Latin-1 they would be controls,
  // but as UTF-8 they are just malformed.
  EXPECT_FALSE(containsControlCharacter("\x9f\x80"));
  EXPECT_FALSE(containsControlCharacter("\xc0\x85"));      // overlong form of U+0005
  // A decoder that skips the overlong check would compute (0x02 << 6) | 0x05 = 0x85 here and
  // report a control.
  EXPECT_FALSE(containsControlCharacter("\xe0\x82\x85"));  // overlong form of U+0085
  EXPECT_FALSE(containsControlCharacter("\xc2"));          // truncated
  // A malformed lead byte does not swallow the control after it.
  EXPECT_TRUE(containsControlCharacter("\xc2\x01"));
  // The lead byte 0xE4 announces three bytes but the third is a newline. The decoder has to give
  // up on the broken sequence and read 0x0A afresh; skipping three bytes at once would hide the
  // newline.
  EXPECT_TRUE(containsControlCharacter("\xe4\xbd\x0a"));
}

// Here `clean` is the expected answer of cleanSegment for a single path component.
struct SegmentCase {
  std::string segment;
  bool clean;
};

void PrintTo(const SegmentCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.segment); }

class Segment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segment, IsOneSafeName) {
  EXPECT_EQ(cleanSegment(GetParam().segment), GetParam().clean)
      << "\"" << GetParam().segment << "\"";
}

// Builds texts from multi-byte characters, which the std::string fill constructor cannot do since
// it repeats a single char. The count is in units, so the byte length is count times unit.size().
std::string repeat(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The limit is 240 bytes, not characters: 80 three-byte characters make 240 and pass, 81 make 243
// and fail. "." and ".." are refused because they mean folders, while "..." is an ordinary name.
// Malformed UTF-8 is accepted here. The literal with \x85 is split because a hexadecimal escape
// would otherwise take in the following "b".
INSTANTIATE_TEST_SUITE_P(
    Rules, Segment,
    ::testing::Values(
        SegmentCase{"", false}, SegmentCase{std::string(240, 'a'), true},
        SegmentCase{std::string(241, 'a'), false}, SegmentCase{repeat("\xe4\xbd\xa0", 80), true},
        SegmentCase{repeat("\xe4\xbd\xa0", 81), false}, SegmentCase{".", false},
        SegmentCase{"..", false}, SegmentCase{"a/b", false}, SegmentCase{"/", false},
        SegmentCase{"a:b", false}, SegmentCase{"a\\b", false}, SegmentCase{"a\tb", false},
        SegmentCase{"a\xc2\x85"
                    "b",
                    false},
        SegmentCase{"a\nb", false}, SegmentCase{std::string("a\0b", 3), false},
        SegmentCase{"...", true}, SegmentCase{".hidden", true}, SegmentCase{"  spaced  ", true},
        SegmentCase{"Creator \xe4\xbd\xa0", true}, SegmentCase{"\xff\xfe", true}));

// ---- titles ----

struct TitleCase {
  // `title` is the raw input and `stem` the file name expected from it, without an extension.
  std::string title;
  std::string stem;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.title); }

class Title : public ::testing::TestWithParam<TitleCase> {};

TEST_P(Title, BecomesAFileNameStem) {
  EXPECT_EQ(downloadTitle(GetParam().title), GetParam().stem) << "\"" << GetParam().title << "\"";
}

// The order of the steps shows in the results: trim spaces and dots, replace separators and
// controls by "_", then cut to 45 characters. A title with nothing left after trimming becomes
// "video", but "/" becomes "_" because it is replaced, not trimmed. The cut counts code points, so
// 46 four-byte characters become 45, which is 180 bytes and within the 240 that cleanSegment
// allows.
INSTANTIATE_TEST_SUITE_P(
    Cleaning, Title,
    ::testing::Values(TitleCase{"My clip", "My clip"}, TitleCase{"", "video"},
                      TitleCase{" . .. ", "video"}, TitleCase{"...", "video"},
                      TitleCase{"a/b:c\\d", "a_b_c_d"},
                      TitleCase{"a\tb\nc\x7f"
                                "d\xc2\x85"
                                "e",
                                "a_b_c_d_e"},
                      TitleCase{"  .Name.  ", "Name"}, TitleCase{"/", "_"},
                      // Only spaces and dots are trimmed, and before the cut.
                      TitleCase{"\tx\t", "_x_"}, TitleCase{"\xe3\x80\x80x", "\xe3\x80\x80x"},
                      // A malformed byte becomes U+FFFD: file names on macOS must be UTF-8.
                      TitleCase{"a\xff"
                                "b",
                                "a\xef\xbf\xbd"
                                "b"},
                      TitleCase{"\xc0\x85", "\xef\xbf\xbd\xef\xbf\xbd"},
                      TitleCase{std::string(50, 'x'), std::string(45, 'x')},
                      TitleCase{repeat("\xe4\xbd\xa0", 50), repeat("\xe4\xbd\xa0", 45)},
                      TitleCase{repeat("\xf0\x9f\x8e\xac", 46), repeat("\xf0\x9f\x8e\xac", 45)},
                      // A cut after trimming may leave a trailing space or dot.
                      TitleCase{"  " + std::string(44, 'x') + " yz", std::string(44, 'x') + " "},
                      TitleCase{std::string(44, 'x') + ".tail", std::string(44, 'x') + "."}));

// ---- save folders on a real disk ----

class DownloadDirectory : public ::testing::Test {
 protected:
  // The parent folder must come before Downloads, as mkdir makes one level at a time. The fatal
  // assertions keep a test body from running on a half-built tree.
  void SetUp() override {
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/home/Downloads").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/save").c_str(), 0755), 0);
  }

  std::string home() const { return root_ + "/home"; }
  std::string save() const { return root_ + "/save"; }
  // O_EXCL makes the call fail if the path already exists, so a test cannot mistake an older file
  // for the one it meant to create.
  void touch(const std::string& path) const {
    Result<UniqueFd> fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(fd.ok());
  }
  // lstat does not follow a final symbolic link, so a link to a folder answers false here. The
  // tests rely on that to tell a created folder from a linked one.
  static bool isRealFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  // scratch_ has to stay declared before root_, because members are initialized in declaration
  // order and root_ reads the path from it.
  testing::TempDir scratch_;
  const std::string root_ = scratch_.path();
};

mode_t currentUmask() {
  // POSIX offers no call that just reads the mask, so it is set to 0 and put back at once. The
  // mask belongs to the whole process, so a file created by another thread in between would get
  // the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void expectFolder(const Result<std::string>& result, const std::string& want) {
  // The check comes first because value() is meaningful only on success. ASSERT leaves just this
  // helper, so the calling test still runs its later checks.
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value(), want);
}

void expectFailure(const Result<std::string>& result, const std::string& text) {
  ASSERT_FALSE(result.ok()) << "resolved to " << result.value();
  EXPECT_EQ(result.error().text(), text);
}

TEST_F(DownloadDirectory, EmptyTextIsHomeDownloads) {
  expectFolder(downloadDirectory(home(), "", {}), home() + "/Downloads");
  // Trailing slashes on the home folder must not show up in the answer.
  expectFolder(downloadDirectory(home() + "//", "", {}), home() + "/Downloads");
  // With Downloads gone the call has to fail: unlike sub-folders, a missing base folder is not
  // created.
  ASSERT_EQ(::rmdir((home() + "/Downloads").c_str()), 0);
  expectFailure(downloadDirectory(home(), "", {}),
                "The download folder does not exist or is inaccessible.");
}

TEST_F(DownloadDirectory, BaseFolderIsAbsoluteCleanedAndExisting) {
  const std::string notAbsolute = "Enter an absolute macOS folder path.";
  const std::string missing = "The download folder does not exist or is inaccessible.";
  expectFailure(downloadDirectory(home(), "save", {}), notAbsolute);
  expectFailure(downloadDirectory(home(), "./save", {}), notAbsolute);
  expectFailure(downloadDirectory(home(), "~/Downloads", {}), notAbsolute);
  // The length 2 keeps the zero byte in the path. System calls would stop at that byte and see the
  // existing save folder, so the text has to be refused before it reaches them.
  expectFailure(downloadDirectory(home(), save() + std::string("\0x", 2), {}), notAbsolute);

  expectFolder(downloadDirectory(home(), save() + "/", {}), save());
  expectFolder(downloadDirectory(home(), "//" + save().substr(1) + "//./", {}), save());
  // The path is cleaned as text: "home/../save/../save/." shrinks to "save" below the root. At the
  // top, "/.." has nothing to remove and stays "/".
  expectFolder(downloadDirectory(home(), home() + "/../save/../save/.", {}), save());
  expectFolder(downloadDirectory(home(), "/", {}), "/");
  expectFolder(downloadDirectory(home(), "/..", {}), "/");

  expectFailure(downloadDirectory(home(), save() + "/none", {}), missing);
  touch(save() + "/file");
  expectFailure(downloadDirectory(home(), save() + "/file", {}), missing);
  // The trailing slash must not change the verdict: a regular file is no download folder in either
  // spelling.
  expectFailure(downloadDirectory(home(), save() + "/file/", {}), missing);
}

TEST_F(DownloadDirectory, LinkedBaseFolderIsAnsweredUnresolved) {
  ASSERT_EQ(::symlink(save().c_str(), (root_ + "/link").c_str()), 0);
  expectFolder(downloadDirectory(home(), root_ + "/link/", {}), root_ + "/link");
  // The answer keeps the link's own path although the new folder lands inside the link's target,
  // which the next check confirms.
  expectFolder(downloadDirectory(home(), root_ + "/link", {"Creator"}), root_ + "/link/Creator");
  EXPECT_TRUE(isRealFolder(save() + "/Creator"));
  // The link itself exists, so this fails only if the base check follows links to what they point
  // at.
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (root_ + "/dangling").c_str()), 0);
  expectFailure(downloadDirectory(home(), root_ + "/dangling", {}),
                "The download folder does not exist or is inaccessible.");
}

TEST_F(DownloadDirectory, CreatesSubFoldersOneByOne) {
  const std::string made = save() + "/Creator/12345";
  expectFolder(downloadDirectory(home(), save(), {"Creator", "12345"}), made);
  EXPECT_TRUE(isRealFolder(made));
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  // The mask removes bits from the requested 0755: 022 leaves 0755 and 077 leaves 0700. Reading
  // the real mask keeps the test independent of the environment it runs in.
  EXPECT_EQ(info.st_mode & 0777, 0755 & ~currentUmask());
  // Existing sub-folders are reused.
  touch(made + "/kept");
  expectFolder(downloadDirectory(home(), save() + "/", {"Creator", "12345"}), made);
  // The file inside survives, so the second call kept the existing folder and did not make a new
  // one in its place.
  EXPECT_EQ(::access((made + "/kept").c_str(), F_OK), 0);
  // Unusual but clean names.
  expectFolder(downloadDirectory(home(), save(), {"...", " x ", ".h"}), save() + "/.../ x /.h");
}

TEST_F(DownloadDirectory, RefusesBadNamesBeforeCreatingThem) {
  const std::string invalid = "Invalid creator download folder.";
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a:b"),
        std::string("a\\b"), std::string("a\tb"), std::string(241, 'n')}) {
    // The first round creates "ok" and the later rounds find it there, so each round fails on its
    // second name.
    expectFailure(downloadDirectory(home(), save(), {"ok", name}), invalid);
  }
  // Folders made before the failure stay; the bad one is never made.
  EXPECT_TRUE(isRealFolder(save() + "/ok"));
  EXPECT_FALSE(isRealFolder(save() + "/ok/" + std::string(241, 'n')));
  // Both arguments are bad here, and the message shows that the base folder is judged before the
  // sub-folder names.
  expectFailure(downloadDirectory(home(), "relative", {".."}),
                "Enter an absolute macOS folder path.");
}

TEST_F(DownloadDirectory, RefusesWhatIsNoRealFolder) {
  const std::string inaccessible = "The creator download folder is inaccessible.";
  touch(save() + "/file");
  expectFailure(downloadDirectory(home(), save(), {"file"}), inaccessible);
  ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (save() + "/linked").c_str()), 0);
  // The link leads to a real, usable folder and is still refused. A base folder may be a link, a
  // sub-folder may not.
  expectFailure(downloadDirectory(home(), save(), {"linked"}), inaccessible);
  expectFailure(downloadDirectory(home(), save(), {"linked", "below"}), inaccessible);
  // Checks the target side: a refusal that came too late would have made "below" through the link.
  EXPECT_FALSE(isRealFolder(root_ + "/elsewhere/below"));
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (save() + "/dangling").c_str()), 0);
  expectFailure(downloadDirectory(home(), save(), {"dangling"}), inaccessible);
  // Nothing may be created where the dangling link points either.
  EXPECT_FALSE(isRealFolder(root_ + "/nowhere"));
}

TEST_F(DownloadDirectory, ReportsAFolderItCannotCreate) {
  const std::string cannot = "Could not create the creator download folder.";
  // Root ignores permission bits, so for root the mkdir in a 0555 folder would succeed and the
  // check would fail for no good reason.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(save().c_str(), 0555), 0);
    Cleanup restore([&] { ::chmod(save().c_str(), 0755); });
    expectFailure(downloadDirectory(home(), save(), {"Creator"}), cannot);
  }
  // Even root cannot make folders in the process file system.
  struct stat info {};
  // Stands after the permission check so that a system without /proc skips just the remaining
  // part. /proc itself exists as a folder, so the base check passes and the error comes from the
  // creation.
  if (::stat("/proc/self", &info) != 0) GTEST_SKIP() << "no /proc here";
  expectFailure(downloadDirectory(home(), "/proc", {"Creator"}), cannot);
}

}  // namespace
}  // namespace vornelle
