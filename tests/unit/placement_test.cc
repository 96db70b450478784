// Placing a finished video: free names by hard link, numbered variants,
// the streamed copy across volumes, the move and the copy on a volume
// without hard links, a stopped placement, and what every failure leaves
// behind.
#include "saves/placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "test_files.h"
#include "test_platform.h"
#include "test_volume.h"

namespace vornelle {
namespace {

using testing::exists;
using testing::listDir;
using testing::NoLinkVolume;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// lstat describes a link itself and not its target. On failure the check is recorded and a zeroed
// structure is returned, so the test goes on. The keyword `struct` is needed because stat is also
// the name of a function.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the file-creation mask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask returns the mask it replaces, and that value is kept for the destructor. The mask is
  // shared by the whole process, so threads running during the scope see it too.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  // A copy would put the old mask back a second time, at the wrong moment.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Remembers a source file and checks later that nothing about it changed.
class SourceFile {
 public:
  SourceFile(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {
    // The file must be written before its state is recorded. Mode 0640 differs from the 0600
    // expected of copies, so a copy that took over the source's mode would be noticed.
    writeText(path_, content_, 0640);
    before_ = statOf(path_);
  }
  const std::string& path() const { return path_; }
  int64_t size() const { return static_cast<int64_t>(content_.size()); }
  // Compares inode, mode, modification time to the nanosecond and content. The inode reveals a
  // file that was replaced by an identical one. The link count and the change time are left out
  // because a hard link alters both by design.
  void expectUntouched() const {
    struct stat now = statOf(path_);
    EXPECT_EQ(now.st_ino, before_.st_ino);
    EXPECT_EQ(now.st_mode, before_.st_mode);
    EXPECT_EQ(testing::modifiedTime(now).tv_sec, testing::modifiedTime(before_).tv_sec);
    EXPECT_EQ(testing::modifiedTime(now).tv_nsec, testing::modifiedTime(before_).tv_nsec);
    EXPECT_EQ(readText(path_), content_);
  }

 private:
  std::string path_;
  std::string content_;
  struct stat before_ {};
};

// Makes each entry under `root`: a trailing "/" a folder, "->" a dangling
// link, anything else a small file holding its own name.
void makeEntries(const std::string& root, const std::vector<std::string>& names) {
  // Entries are made in the order given, so a folder has to be listed before what lies in it, as
  // in {"my.folder/", "my.folder/clip"}.
  for (const auto& name : names) {
    std::string path = root + "/" + name;
    if (name.back() == '/') {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "->") {
      // Drops the marker so that the link gets the plain name: "Clip.mp4->" becomes a link called
      // "Clip.mp4" to a path the tests do not create.
      path.resize(path.size() - 2);
      ASSERT_EQ(::symlink((root + "/nowhere").c_str(), path.c_str()), 0) << path;
    } else {
      // The content equals the name, so a test can later tell from the file alone whether it was
      // overwritten.
      writeText(path, name);
    }
  }
}

// One row of the naming table; target, present and expected are all relative to the scratch folder
// of that row.
struct NamingCase {
  const char* label;
  std::string target;                // below the scratch folder
  std::vector<std::string> present;  // made before the call
  std::string expected;              // the path that must come back
};

TEST(SaveVideo, LinksUnderFirstFreeName) {
  // Numbering starts at 2 and takes the lowest free number, so with "Clip (3).mp4" present the
  // answer is "Clip (2).mp4". The number goes before the last dot of the file name, and a dot in a
  // folder name does not count. Folders and dangling links occupy a name just as files do.
  const NamingCase cases[] = {
      {"free target", "Clip.mp4", {}, "Clip.mp4"},
      {"target taken", "Clip.mp4", {"Clip.mp4"}, "Clip (2).mp4"},
      {"target and (2) taken", "Clip.mp4", {"Clip.mp4", "Clip (2).mp4"}, "Clip (3).mp4"},
      {"up to (3) taken", "Clip.mp4", {"Clip.mp4", "Clip (2).mp4", "Clip (3).mp4"}, "Clip (4).mp4"},
      {"gap is filled in order", "Clip.mp4", {"Clip.mp4", "Clip (3).mp4"}, "Clip (2).mp4"},
      {"no extension", "clip", {"clip"}, "clip (2)"},
      {"only the last dot counts", "Clip.part.mp4", {"Clip.part.mp4"}, "Clip.part (2).mp4"},
      {"dot in a folder name",
       "my.folder/clip",
       {"my.folder/", "my.folder/clip"},
       "my.folder/clip (2)"},
      {"folder of that name", "Clip.mp4", {"Clip.mp4/"}, "Clip (2).mp4"},
      {"dangling link of that name", "Clip.mp4", {"Clip.mp4->"}, "Clip (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each row keeps the entries of one case from taking names in the next.
    TempDir dir;
    SourceFile source(dir / "source.bin", "finished video bytes");
    makeEntries(dir.path(), c.present);

    auto placed = saveVideo(source.path(), dir / c.target, source.size());
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    EXPECT_EQ(*placed, dir / c.expected);
    // A second name of the very same file, not a copy.
    EXPECT_EQ(statOf(*placed).st_ino, statOf(source.path()).st_ino);
    source.expectUntouched();
    for (const auto& name : c.present) {
      // Folders and links are passed over because they hold no text to compare.
      if (name.back() != '/' && name.find("->") == std::string::npos) {
        EXPECT_EQ(readText(dir / name), name) << "overwrote " << name;
      }
    }
  }
}

TEST(SaveVideo, LinkComparesNoSize) {
  TempDir dir;
  SourceFile source(dir / "source.bin", "twelve bytes");
  // The source has 12 bytes and 112 are announced, yet the call succeeds. A link is a second name
  // for the same file and cannot come out incomplete, whereas a copy with a wrong size is refused.
  auto placed = saveVideo(source.path(), dir / "Clip.mp4", source.size() + 100);
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  EXPECT_EQ(*placed, dir / "Clip.mp4");
}

// Saves `count` different seven-byte videos ("video <i>") from `folder` as
// <folder>/Clip.mp4 at the same time; where each landed ("" when refused).
std::vector<std::string> saveAtOnce(const std::string& folder, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back(folder + "/source-" + std::to_string(i));
    writeText(sources.back(), "video " + std::to_string(i));
  }
  // The vector gets its full size before the threads start. Each thread writes to its own element
  // and nothing is reallocated, so no lock is needed.
  std::vector<std::string> placed(static_cast<size_t>(count));
  std::vector<std::thread> savers;
  for (size_t i = 0; i < placed.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference and stays valid until the joins below.
    savers.emplace_back([&, i] {
      // The 7 is the length of "video 0". It holds for one-digit numbers only, so `count` must not
      // exceed 10.
      auto r = saveVideo(sources[i], folder + "/Clip.mp4", 7);
      if (r) placed[i] = *r;
    });
  }
  for (auto& t : savers) t.join();
  return placed;
}

TEST(SaveVideo, SimultaneousSavesNeverShareAName) {
  TempDir dir;
  constexpr int kSavers = 8;
  const std::vector<std::string> placed = saveAtOnce(dir.path(), kSavers);
  // The set drops duplicates, so it has as many entries as there are savers only if no two of them
  // got the same path.
  std::set<std::string> names(placed.begin(), placed.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i) {
    const auto& path = placed[static_cast<size_t>(i)];
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(readText(path), "video " + std::to_string(i)) << path;
  }
  EXPECT_TRUE(names.count(dir / "Clip.mp4"));
  // Eight savers must fill Clip.mp4 and the numbers 2 to 8, so the highest number equals the
  // number of savers.
  EXPECT_TRUE(names.count(dir / ("Clip (" + std::to_string(kSavers) + ").mp4")));
}

// A source on another volume cannot be linked and must be copied.
class OtherVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat here {
    }, there{};
    if (::stat("/dev/shm", &there) != 0 || !S_ISDIR(there.st_mode) ||
        ::access("/dev/shm", W_OK) != 0) {
      GTEST_SKIP() << "no writable /dev/shm to serve as a second volume";
    }
    ASSERT_EQ(::stat(target_.path().c_str(), &here), 0);
    // Equal device numbers mean one volume, where the hard link would succeed and the copy under
    // test would not run.
    if (here.st_dev == there.st_dev) {
      GTEST_SKIP() << "/dev/shm is on the same volume as " << target_.path();
    }
  }

  TempDir target_;
  TempDir other_{"/dev/shm"};
};

std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  // The factor 131 alone would repeat every 256 bytes; i / 977 shifts the pattern as it goes.
  // Offset 0 holds 0, but offset 1 MiB holds 1073 & 0xff = 49, so blocks that were swapped or
  // written twice show up in the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return bytes;
}

TEST_F(OtherVolume, CopiesUnderFirstFreeName) {
  struct CopyCase {
    const char* label;
    size_t size;
    std::vector<std::string> present;
    std::string expected;
  };
  const CopyCase cases[] = {
      {"free target", 5, {}, "Clip.mp4"},
      {"empty file", 0, {}, "Clip.mp4"},
      // The link steps past the taken target, is refused across volumes at
      // "(2)", and the copy starts at that number rather than from the start.
      {"copy after the link stepped to (2)", 5, {"Clip.mp4"}, "Clip (2).mp4"},
      {"copy after the link stepped to (3)", 5, {"Clip.mp4", "Clip (2).mp4"}, "Clip (3).mp4"},
      {"several copy blocks", (size_t{3} << 20) + 17, {}, "Clip.mp4"},
  };
  // With an empty mask the mode found on the copy is exactly the one it was created with, so 0600
  // below is not an effect of the environment.
  UmaskScope mask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir into(target_.path());
    const std::string content = patterned(c.size);
    SourceFile source(other_ / "source.bin", content);
    makeEntries(into.path(), c.present);

    auto placed = saveVideo(source.path(), into / "Clip.mp4", source.size());
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    EXPECT_EQ(*placed, into / c.expected);
    struct stat copy = statOf(*placed);
    EXPECT_NE(copy.st_ino, statOf(source.path()).st_ino);
    EXPECT_EQ(copy.st_mode & 07777, 0600u);
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(readText(*placed) == content) << "copied content differs";
    source.expectUntouched();
    for (const auto& name : c.present) EXPECT_EQ(readText(into / name), name);
    ::unlink(source.path().c_str());
  }
}

TEST_F(OtherVolume, CopyObeysCreationMask) {
  UmaskScope mask(022);
  SourceFile source(other_ / "source.bin", "bytes");
  auto placed = saveVideo(source.path(), target_ / "Clip.mp4", source.size());
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  EXPECT_EQ(statOf(*placed).st_mode & 07777, 0600u);
  // 0600 & ~0277 is 0400, so the mask still applies to the copy. The source was written earlier
  // under 022 and is not affected. The scopes end in reverse order, first back to 022 and then to
  // the original mask.
  UmaskScope tighter(0277);
  auto second = saveVideo(source.path(), target_ / "Clip.mp4", source.size());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(statOf(*second).st_mode & 07777, 0400u);
}

TEST_F(OtherVolume, WrongSizeLeavesNothing) {
  SourceFile source(other_ / "source.bin", "ten bytes!");
  // The source has 10 bytes, and 9, 11 and 0 are announced. Zero is a size like the others and
  // does not mean that the size is unknown.
  for (int64_t expected : {source.size() - 1, source.size() + 1, int64_t{0}}) {
    SCOPED_TRACE(expected);
    TempDir into(target_.path());
    // Occupies the first name so that the copy has to go to "(2)". The checks then show that the
    // unfinished copy is gone and the older file is intact.
    writeText(into / "Clip.mp4", "older");
    auto placed = saveVideo(source.path(), into / "Clip.mp4", expected);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().text(), "Could not save the complete video.");
    EXPECT_FALSE(exists(into / "Clip (2).mp4"));
    EXPECT_EQ(readText(into / "Clip.mp4"), "older");
    source.expectUntouched();
  }
}

TEST(SaveVideo, FailuresLeaveNothingNew) {
  TempDir dir;
  SourceFile source(dir / "source.bin", "bytes");
  ::mkdir((dir / "Movies").c_str(), 0755);
  // Source and target are complete paths here, since one row needs a source that does not exist.
  struct FailureCase {
    const char* label;
    std::string source;
    std::string target;
    const char* text;
  };
  const FailureCase cases[] = {
      {"missing source", dir / "gone.bin", dir / "Movies/Clip.mp4",
       "Could not open the completed video."},
      {"missing target folder", source.path(), dir / "Nowhere/Clip.mp4",
       "Could not write the video to the selected folder."},
      {"target folder is a file", source.path(), dir / "source.bin/Clip.mp4",
       "Could not write the video to the selected folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 5 is the true size of "bytes", so the failure cannot come from the size comparison.
    auto placed = saveVideo(c.source, c.target, 5);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().text(), c.text);
    EXPECT_FALSE(exists(c.target));
    EXPECT_TRUE(exists(dir / "Movies"));
    // A missing target folder is reported and not created.
    EXPECT_FALSE(exists(dir / "Nowhere"));
    EXPECT_FALSE(exists(dir / "Movies/Clip.mp4"));
    source.expectUntouched();
  }
}

TEST(SaveVideo, SourceThatCannotBeReadLeavesNothing) {
  // A folder can be opened but not read: the copy itself fails.
  TempDir dir;
  ::mkdir((dir / "source").c_str(), 0755);
  // The announced size 0 would fit a copy that read nothing, so the error has to come from the
  // failed read and not from the size check. A folder cannot be hard-linked either, which leads
  // the call to the copy.
  auto placed = saveVideo(dir / "source", dir / "Clip.mp4", 0);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().text(), "Could not save the complete video.");
  EXPECT_FALSE(exists(dir / "Clip.mp4"));
}

TEST(SaveVideo, StoppedLinkIsTakenBack) {
  TempDir dir;
  SourceFile source(dir / "source.bin", "bytes");
  // The flag is set before the call, which makes the outcome independent of timing. It is atomic
  // so that another thread can set it during a placement.
  std::atomic<bool> stop{true};
  PlacementOptions options;
  options.stop = &stop;
  auto placed = saveVideo(source.path(), dir / "Clip.mp4", source.size(), options);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().text(), kPlacementStopped);
  // The folder listing shows that the new name is gone while the source, the same file under its
  // first name, is still there.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"source.bin"});
  source.expectUntouched();
}

TEST_F(OtherVolume, StoppedCopyLeavesNothing) {
  SourceFile source(other_ / "source.bin", patterned(3 << 20));
  std::atomic<bool> stop{true};
  PlacementOptions options;
  options.stop = &stop;
  auto placed = saveVideo(source.path(), target_ / "Clip.mp4", source.size(), options);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().text(), kPlacementStopped);
  // The whole folder is listed, so a leftover under a temporary name would be noticed as well as
  // Clip.mp4.
  EXPECT_TRUE(listDir(target_.path()).empty());
  source.expectUntouched();
}

// Names in `folder` that are not hidden temporaries.
std::vector<std::string> hiddenLeft(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : listDir(folder)) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The result
    // holds the names that begin with ".vornelle-", and an empty result means that no temporary
    // was left.
    if (name.rfind(".vornelle-", 0) == 0) out.push_back(name);
  }
  return out;
}

// FAT and exFAT sticks and SMB shares have no hard links and no exclusive
// rename: the content is copied (or, when it is our own file, moved) and the
// name claimed by exclusive creation.
class WithoutHardLinks : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_NO_LINK_VOLUME(volume_); }
  NoLinkVolume volume_{16};
};

TEST_F(WithoutHardLinks, CopiesOrMovesUnderFirstFreeName) {
  struct Case {
    const char* label;
    bool move;
    std::vector<std::string> present;
    std::string expected;
  };
  const Case cases[] = {
      {"copy, free target", false, {}, "Clip.mp4"},
      {"copy, target taken", false, {"Clip.mp4"}, "Clip (2).mp4"},
      {"copy, target and (2) taken", false, {"Clip.mp4", "Clip (2).mp4"}, "Clip (3).mp4"},
      {"move, free target", true, {}, "Clip.mp4"},
      {"move, target taken", true, {"Clip.mp4"}, "Clip (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The volume is shared by the rows, so this folder is made for each row and removed at its
    // end; otherwise the mkdir would fail on the second row.
    const std::string into = volume_ / "into";
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    const std::string content = patterned((size_t{2} << 20) + 3);
    // The source has the prefix of a temporary itself but lies outside `into`, so hiddenLeft(into)
    // does not count it.
    const std::string source = volume_ / ".vornelle-source.partial";
    writeText(source, content);
    makeEntries(into, c.present);
    PlacementOptions options;
    options.moveSource = c.move;

    auto placed =
        saveVideo(source, into + "/Clip.mp4", static_cast<int64_t>(content.size()), options);
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    EXPECT_EQ(*placed, into + "/" + c.expected);
    EXPECT_TRUE(readText(*placed) == content) << "placed content differs";
    // A copy leaves the source in place and a move takes it away. That is why the result of the
    // unlink at the end of the loop is not checked.
    EXPECT_EQ(exists(source), !c.move);
    EXPECT_TRUE(hiddenLeft(into).empty()) << ::testing::PrintToString(hiddenLeft(into));
    for (const auto& name : c.present) EXPECT_EQ(readText(into + "/" + name), name);
    std::filesystem::remove_all(into);
    ::unlink(source.c_str());
  }
}

TEST_F(WithoutHardLinks, SimultaneousCopiesNeverShareAName) {
  constexpr int kSavers = 6;
  const std::vector<std::string> placed = saveAtOnce(volume_.path(), kSavers);
  std::set<std::string> names(placed.begin(), placed.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i) {
    EXPECT_EQ(readText(placed[static_cast<size_t>(i)]), "video " + std::to_string(i));
  }
  // The sources and the placed videos share this folder, and none of their names has the prefix,
  // so an entry found here is a leftover.
  EXPECT_TRUE(hiddenLeft(volume_.path()).empty());
}

TEST_F(WithoutHardLinks, WrongSizeLeavesNeitherNameNorCopy) {
  const std::string source = volume_ / "source.bin";
  writeText(source, "ten bytes!");
  // The source has 10 bytes and 11 are announced. A move has to check the size too and must leave
  // the source where it was.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    PlacementOptions options;
    options.moveSource = move;
    auto placed = saveVideo(source, volume_ / "Clip.mp4", 11, options);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().text(), "Could not save the complete video.");
    // The full listing covers the claimed name and temporaries in one check: a name taken by
    // exclusive creation has to be given back when the content turns out wrong.
    EXPECT_EQ(listDir(volume_.path()), std::vector<std::string>{"source.bin"});
  }
}

}  // namespace
}  // namespace vornelle
