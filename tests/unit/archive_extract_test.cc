// Unpacking yt-dlp's directory build: what a good archive gives, and a table
// of hostile ones, each refused whole with nothing left behind.
#include "updates/archive_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "test_files.h"
#include "test_zip.h"

namespace vornelle {
namespace {

using nlohmann::json;
using testing::linkTarget;
using testing::listDir;
using testing::makeZip;
using testing::modeOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Runs unpackZip and copyFolder against real files in a fresh TempDir, then checks either the tree
// they leave or the text of the refusal. Archives begin as JSON entries built by the three small
// helpers, and makeZip writes the array out as a zip for the test to unpack. The hostile table
// feeds one parameterised test under tight limits, while limits, Unicode names, damaged input and
// folder copying have tests of their own.
json file(const std::string& name, const std::string& data, int mode = 0644) {
  return {{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
// The target travels in "data", the field that carries the bytes of a file entry.
json link(const std::string& name, const std::string& target) {
  return {{"name", name}, {"type", "link"}, {"data", target}};
}
// Callers end the name with a slash, which is how a zip marks a directory.
json folder(const std::string& name, int mode = 0755) {
  return {{"name", name}, {"type", "dir"}, {"mode", mode}};
}

TEST(UnpackZip, GivesTheDirectoryBuildWithItsModesAndInsideLinks) {
  TempDir dir;
  makeZip(dir / "build.zip",
          json::array(
              {file("yt-dlp_macos", "#!/bin/sh\n", 0755), folder("_internal/", 0750),
               file("_internal/base_library.zip", "zip", 0644),
               file("_internal/Python.framework/Versions/3.13/Python", "lib", 0755),
               link("_internal/Python.framework/Versions/Current", "3.13"),
               link("_internal/Python", "Python.framework/Versions/Current/Python"),
               // Through a link to a folder and back up from where it leads.
               link("_internal/up-and-down", "Python.framework/Versions/Current/../Current/Python"),
               file("_internal/setuid", "x", 04755), file("_internal/setgid", "x", 02750),
               file("_internal/sticky", "x", 01644), file("_internal/unreadable", "x", 0)}));
  // The folder must not exist yet: unpackZip makes it, and refuses one that is already there.
  const std::string out = dir / "out";
  ASSERT_TRUE(unpackZip(dir / "build.zip", out).ok());
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(readText(out + "/yt-dlp_macos"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(out + "/yt-dlp_macos"), 0755u);
  EXPECT_EQ(modeOf(out + "/_internal"), 0750u);
  EXPECT_EQ(modeOf(out + "/_internal/base_library.zip"), 0644u);
  // A folder the archive does not list is made for the owner alone.
  EXPECT_EQ(modeOf(out + "/_internal/Python.framework"), 0700u);
  // The link keeps its text exactly as given; the two reads after it follow links to the file
  // under 3.13, which holds "lib".
  EXPECT_EQ(linkTarget(out + "/_internal/Python"), "Python.framework/Versions/Current/Python");
  EXPECT_EQ(readText(out + "/_internal/Python"), "lib");
  // Current leads to 3.13, whose parent is Versions, so going up and then through Current again
  // ends at the same file.
  EXPECT_EQ(readText(out + "/_internal/up-and-down"), "lib");
  // No setuid, setgid or sticky bit; the owner can always read.
  EXPECT_EQ(modeOf(out + "/_internal/setuid"), 0755u);
  EXPECT_EQ(modeOf(out + "/_internal/setgid"), 0750u);
  EXPECT_EQ(modeOf(out + "/_internal/sticky"), 0644u);
  // Mode 0 gains just the owner's read bit, not write.
  EXPECT_EQ(modeOf(out + "/_internal/unreadable"), 0400u);
  // The raw mode from stat is tested here, so the result does not hang on which bits modeOf
  // reports. The mask 07000 covers setuid, setgid and sticky together.
  struct stat st;
  ASSERT_EQ(::stat((out + "/_internal/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST(UnpackZip, CountsTheBytesItWritesUpToTheLimit) {
  TempDir dir;
  makeZip(dir / "a.zip", json::array({file("a", std::string(600, 'a')), file("b", "0123")}));
  UnpackOptions options;
  // The limits are entries first, then bytes. The files hold 600 and 4 bytes, so 604 is met
  // exactly and must pass, while 603 below is one byte short.
  options.limits = {10, 604};
  EXPECT_TRUE(unpackZip(dir / "a.zip", dir / "exact", options).ok());
  options.limits = {10, 603};
  auto over = unpackZip(dir / "a.zip", dir / "over", options);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "The archive was refused: it unpacks to more than 603 bytes.");
  EXPECT_FALSE(testing::exists(dir / "over"));
}

// Names are UTF-8 whatever the locale (the host runs in the C locale), in
// an archive and in a folder alike. libarchive writes an archive's names in
// one normalisation form, NFC here (NFD on a Mac, as HFS+ stores them), so
// the two forms of one name are one name, as on a Mac; a folder's names
// are taken as they are, and two forms of one name there are refused.
TEST(UnpackZip, ReadsNamesAsUtf8InTheCLocale) {
  TempDir dir;
  // The first form has one code point for the accented letter (U+00E9), the second a plain "e"
  // followed by the combining accent U+0301. A hex escape swallows each hex digit after it, so
  // take care when changing the character that follows one.
  const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
  makeZip(dir / "names.zip", json::array({file(nfc, "nfc"), file("_internal/" + nfd, "nfd"),
                                          link("_internal/\xe2\x86\x92", "../" + nfc)}));
  const std::string out = dir / "out";
  auto unpacked = unpackZip(dir / "names.zip", out);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().text();
  EXPECT_EQ(readText(out + "/" + nfc), "nfc");
  // Stored in the decomposed form but found under the composed one, which shows that the name was
  // normalised on the way out.
  EXPECT_EQ(readText(out + "/_internal/" + nfc), "nfd");
  EXPECT_EQ(readText(out + "/_internal/\xe2\x86\x92"), "nfc");
  auto copied = copyFolder(out, dir / "copy");
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_EQ(readText(dir / "copy/_internal/" + nfc), "nfd");

  // The composed name is already in this folder, so adding the other form gives the copy two files
  // whose names differ in bytes alone.
  writeText(out + "/_internal/" + nfd, "the other form");
  auto twice = copyFolder(out, dir / "twice");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text().find("would be one name on a Mac: they differ only in Unicode "
                                      "normalisation."),
            std::string::npos)
      << twice.error().text();
  EXPECT_FALSE(testing::exists(dir / "twice"));
  // A lone 0xE9 is a letter in Latin-1 but an unfinished sequence in UTF-8. The decomposed file is
  // removed next, so that the clash tested above cannot be the cause of this refusal.
  writeText(out + "/_internal/not-utf8-\xe9", "latin-1");
  ::unlink((out + "/_internal/" + nfd).c_str());
  auto latin = copyFolder(out, dir / "latin");
  ASSERT_FALSE(latin.ok());
  EXPECT_NE(latin.error().text().find("has a name that is not UTF-8."), std::string::npos)
      << latin.error().text();
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The entries are added after one good file, which counts towards the limits too.
struct HostileCase {
  const char* name;
  json entries;
  const char* refusal;  // a part of the message
};

// Except for the long chain, rows run with limits of 4 entries and 2 links, so a row about
// something else can add at most three entries. TooManyLinks makes 1 + 3 = 4 entries, which fits,
// and so trips on its third link; TooManyEntries makes 1 + 4 = 5.
const HostileCase kHostile[] = {
    {"AbsolutePath", json::array({file("/tmp/owned", "x")}), "\"/tmp/owned\" is an absolute path."},
    {"DotDotSegment", json::array({file("_internal/../../owned", "x")}),
     "climbs out of the folder with \"..\"."},
    {"DotDotInside", json::array({file("a/../b", "x")}), "climbs out of the folder"},
    {"AbsoluteLink", json::array({link("_internal/etc", "/etc")}),
     "\"_internal/etc\" is a link that is absolute or leads out of the folder."},
    {"EscapingLink", json::array({link("_internal/up", "../../..")}),
     "is a link that is absolute or leads out of the folder."},
    // Each link alone stays inside; together "out" reaches the parent.
    {"EscapingThroughALink", json::array({link("here", "."), link("out", "here/..")}),
     "\"out\" is a link that leads out of the folder."},
    // ".." after a link goes up from what the link names, as the kernel
    // resolves it: "l" names the top, so "l/.." is outside.
    {"EscapingAfterALinkToTheTop",
     json::array({folder("a/b/c/"), link("a/b/c/l", "../../.."), link("x", "a/b/c/l/..")}),
     "\"x\" is a link that leads out of the folder."},
    {"LinkLoop", json::array({link("a", "b"), link("b", "a")}), "is a link loop."},
    {"DanglingLink", json::array({link("a", "missing")}), "is a link that leads nowhere."},
    {"WritingThroughALink",
     json::array({folder("real/"), link("via", "real"), file("via/file", "x")}),
     "\"via\" is a link or file that other entries go through."},
    {"Device", json::array({json{{"name", "dev"}, {"type", "device"}, {"mode", 0666}}}),
     "\"dev\" is a device."},
    {"NameTwice", json::array({file("a", "1"), file("a", "2")}), "\"a\" is given twice."},
    {"NameTwiceInTwoForms", json::array({file("caf\xc3\xa9", "1"), file("cafe\xcc\x81", "2")}),
     "is given twice."},
    {"TooManyLinks",
     json::array({link("l1", "yt-dlp_macos"), link("l2", "yt-dlp_macos"), link("l3", "l2")}),
     "it holds more than 2 links."},
    // Each resolution follows links no further than the system would.
    {"ALongChainOfLinks",
     [] {
       // c0 names the file and each later link names the one before it, so c31 needs 32 links to
       // reach the file and c32 needs 33. The refusal names c32, which puts the boundary between
       // those two.
       json chain = json::array({link("c0", "yt-dlp_macos")});
       for (int i = 1; i <= 32; ++i) {
         chain.push_back(link("c" + std::to_string(i), "c" + std::to_string(i - 1)));
       }
       return chain;
     }(),
     "\"c32\" is a link loop."},
    {"TooManyEntries", json::array({file("1", ""), file("2", ""), file("3", ""), file("4", "")}),
     "it holds more than 4 entries."},
    // 64 MiB of zeros deflate to some 64 KiB.
    {"ZipBomb", json::array({json{{"name", "bomb"}, {"zeros", 64 << 20}}}),
     "it unpacks to more than 16777216 bytes."},
};

// Adds nothing of its own; it gives TEST_P its parameter type.
class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, IsRefusedWholeWithNothingLeftBehind) {
  const HostileCase& c = GetParam();
  TempDir dir;
  // Something of the archive's that comes first, so that a refusal must
  // take back what was already written.
  json entries = json::array({file("yt-dlp_macos", "#!/bin/sh\n", 0755)});
  for (const auto& e : c.entries) entries.push_back(e);
  makeZip(dir / "hostile.zip", entries);
  UnpackOptions options;
  // In order: entries, unpacked bytes, links. 16 << 20 is the 16777216 in the ZipBomb message, a
  // quarter of what that entry unpacks to.
  options.limits = {4, 16 << 20, 2};
  // The chain has 33 links and, with the good file, 34 entries. Under the usual limits it would be
  // refused for its size before the length of the chain mattered.
  if (std::string(c.name) == "ALongChainOfLinks") options.limits = {40, 16 << 20, 40};
  auto unpacked = unpackZip(dir / "hostile.zip", dir / "out", options);
  ASSERT_FALSE(unpacked.ok());
  EXPECT_NE(unpacked.error().text().find(c.refusal), std::string::npos) << unpacked.error().text();
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(unpacked.error().text().rfind("The archive was refused: ", 0), 0u);
  // Listing the parent, not just looking for "out", also catches stray files beside it. An
  // unchecked "_internal/../../owned", for instance, would land here as "owned".
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"hostile.zip"});
  EXPECT_FALSE(testing::exists("/tmp/owned"));
}

// Names each case after its row, so a failure shows as ".../ZipBomb" instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, HostileArchive, ::testing::ValuesIn(kHostile),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(UnpackZip, RefusesWhatIsNoWholeZipArchive) {
  TempDir dir;
  makeZip(dir / "whole.zip", json::array({file("yt-dlp_macos", std::string(4000, 'x'), 0755),
                                          file("_internal/base_library.zip", "zip")}));
  const std::string whole = readText(dir / "whole.zip");
  // A zip keeps its central directory at the end, so the first half has lost it.
  writeText(dir / "truncated.zip", whole.substr(0, whole.size() / 2));
  writeText(dir / "text.zip", "not an archive\n");
  // The last name is never created, so a file that cannot be opened has to give the same kind of
  // refusal. All three share "out", since each refusal must leave it absent.
  for (const char* name : {"truncated.zip", "text.zip", "missing.zip"}) {
    auto unpacked = unpackZip(dir / name, dir / "out");
    ASSERT_FALSE(unpacked.ok()) << name;
    EXPECT_EQ(unpacked.error().text().rfind("The archive was refused: ", 0), 0u)
        << unpacked.error().text();
    EXPECT_FALSE(testing::exists(dir / "out")) << name;
  }
}

TEST(UnpackZip, NeverReplacesWhatIsThere) {
  TempDir dir;
  makeZip(dir / "a.zip", json::array({file("a", "new")}));
  testing::makeDirs(dir / "out");
  // The same name as the archive's entry, so unpacking into the existing folder would show as
  // changed text.
  writeText(dir / "out/a", "old");
  EXPECT_FALSE(unpackZip(dir / "a.zip", dir / "out").ok());
  EXPECT_EQ(readText(dir / "out/a"), "old");
}

TEST(CopyFolder, CopiesFilesFoldersAndLinksAsTheyAre) {
  TempDir dir;
  const std::string source = dir / "tools/yt-dlp";
  testing::makeDirs(source + "/_internal/lib");
  writeText(source + "/yt-dlp_macos", "#!/bin/sh\n", 0755);
  // Carries setuid so that the copy can be seen to drop it: 04750 here, 0750 in the check below.
  writeText(source + "/_internal/lib/a.so", "so", 04750);
  ASSERT_EQ(::symlink("lib/a.so", (source + "/_internal/a.so").c_str()), 0);
  // Set with chmod, which the umask does not affect, so the exact mode can be expected of the
  // copy.
  ASSERT_EQ(::chmod((source + "/_internal").c_str(), 0750), 0);
  // The folder named may itself be a link, as a package unpacked elsewhere has it.
  ASSERT_EQ(::symlink(source.c_str(), (dir / "via-link").c_str()), 0);
  const std::string out = dir / "out";
  auto copied = copyFolder(dir / "via-link", out);
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  // The new top folder is private to the owner, as after unpackZip, while _internal below keeps
  // its mode from the source.
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(readText(out + "/yt-dlp_macos"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(out + "/yt-dlp_macos"), 0755u);
  EXPECT_EQ(modeOf(out + "/_internal"), 0750u);
  EXPECT_EQ(modeOf(out + "/_internal/lib/a.so"), 0750u);
  // The relative text is kept, so the copied link leads to the copy's own a.so and not back to the
  // source.
  EXPECT_EQ(linkTarget(out + "/_internal/a.so"), "lib/a.so");
}

TEST(CopyFolder, RefusesWhatAnArchiveCouldNotHoldSafely) {
  struct OddCase {
    const char* name;
    // Puts the odd item into the folder it is given. It returns void because a failing ASSERT
    // leaves its function with a plain return; such a failure ends the lambda, not the test around
    // it.
    std::function<void(const std::string&)> plant;
    const char* refusal;
  };
  // The link targets need not exist, as the refusal is about where the link text points. From
  // inside "yt-dlp", "../../secret" climbs one level above the TempDir.
  const OddCase cases[] = {
      {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0); },
       "\"fifo\" is a FIFO."},
      {"link out",
       [](const std::string& d) { ASSERT_EQ(::symlink("../../secret", (d + "/up").c_str()), 0); },
       "\"up\" is a link that is absolute or leads out of the folder."},
      {"absolute link",
       [](const std::string& d) { ASSERT_EQ(::symlink("/etc/passwd", (d + "/pw").c_str()), 0); },
       "\"pw\" is a link that is absolute or leads out of the folder."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string source = dir / "yt-dlp";
    testing::makeDirs(source);
    // An ordinary file beside the odd one, so the folder is refused for the planted item and not
    // for being empty.
    writeText(source + "/yt-dlp_macos", "#!/bin/sh\n", 0755);
    c.plant(source);
    auto copied = copyFolder(source, dir / "out");
    ASSERT_FALSE(copied.ok()) << c.name;
    EXPECT_NE(copied.error().text().find(c.refusal), std::string::npos) << copied.error().text();
    EXPECT_FALSE(testing::exists(dir / "out")) << c.name;
  }
}

}  // namespace
}  // namespace vornelle
