// The Netscape cookie file: which cookies belong to the video host, how each
// line is written, and that a refused list leaves nothing on disk.
#include "download/cookies.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_files.h"

namespace vornelle {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Checks how a list of browser cookies becomes Netscape cookie text for one host, and how that
// text reaches a private file. The text tests pass small lists to cookieFileText and compare the
// entire output or the refusal. The file tests call cookieFile in a temporary folder, then look at
// names, modes and contents there. They take cookieFileText's result as the expected content, so
// they rely on the text tests. The returned descriptor matters as much as the path: while it is
// open, the sweep leaves the file alone.
constexpr char kHeader[] = "# Netscape HTTP Cookie File\n";
// One text stands for each refusal tested here, so it does not tell which cookie or field was at
// fault.
constexpr char kRefused[] = "The browser cookies do not match this video source.";

// The defaults form a cookie that is accepted for its own domain, so a case spells out just what
// it tests. Secure and ExpirationDate are left as SiteCookie sets them, which the expected lines
// show as FALSE and 0.
SiteCookie cookie(std::string domain, bool hostOnly = false, std::string path = "/",
                  std::string name = "sid", std::string value = "v") {
  SiteCookie c;
  c.Domain = std::move(domain);
  c.HostOnly = hostOnly;
  c.Path = std::move(path);
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Names come in readdir's order, so callers use them for emptiness and counts alone. A folder that
// cannot be opened gives an empty list too.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Names that begin with a dot are kept, so a hidden temporary file left behind would be
    // counted.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TEST(CookieFileText, HeaderAlone) {
  auto text = cookieFileText("video.example.com", {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kHeader);
  // The line above compares with the constant itself; this pins the constant: 27 characters and
  // the line end.
  EXPECT_EQ(std::string(kHeader).size(), 28u);
}

// The expected line leaves out the header and has seven fields split by tabs: domain, sub-domain
// flag, path, secure flag, expiry, name and value.
struct LineCase {
  const char* label;
  std::string host;
  SiteCookie cookie;
  std::string line;  // empty: the whole list is refused
};

SiteCookie with(SiteCookie c, bool secure, double expiry) {
  c.Secure = secure;
  c.ExpirationDate = expiry;
  return c;
}

// A single leading dot and capitals are ignored in a domain. A host-only cookie must then equal
// the host, while others may name a parent, matched at a dot: "ample.com" ends "video.example.com"
// but is refused. Accepted cookies are written for the host itself with FALSE. The exceptions are
// x.com and twitter.com cookies that are not host-only, which keep the dotted domain and TRUE.
TEST(CookieFileText, AcceptsOrRefusesEachCookie) {
  const std::string host = "video.example.com";
  // Expiries lose their fraction toward zero: 1700000000.99 gives 1700000000 and -1.9 gives -1.
  // Values such as 1e300 stop at the 64-bit limit, which has to be tested before the conversion,
  // as C++ leaves an out-of-range cast undefined. Control characters are refused as code points:
  // the bytes c2 85 form U+0085 and fail, while a lone c2 passes.
  const LineCase cases[] = {
      {"exact host, host-only", host, cookie(host, true), host + "\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"exact host, not host-only", host, cookie(host, false),
       host + "\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"one leading dot, capitals", host, cookie(".VIDEO.Example.COM", true),
       host + "\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"parent domain written as the video host", host, cookie(".EXAMPLE.com"),
       host + "\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"path, secure, expiry and value as given", host,
       with(cookie("example.com", false, "/watch/a", "Name", "a=b;c"), true, 1700000000),
       host + "\tFALSE\t/watch/a\tTRUE\t1700000000\tName\ta=b;c\n"},
      {"accented value unchanged", host, cookie(host, true, "/", "n", "caf\xc3\xa9 \xe2\x82\xac"),
       host + "\tFALSE\t/\tFALSE\t0\tn\tcaf\xc3\xa9 \xe2\x82\xac\n"},
      {"invalid UTF-8 is no control character", host, cookie(host, true, "/", "n", "\xc2"),
       host + "\tFALSE\t/\tFALSE\t0\tn\t\xc2\n"},
      {"fraction truncated", host, with(cookie(host), false, 1700000000.99),
       host + "\tFALSE\t/\tFALSE\t1700000000\tsid\tv\n"},
      {"negative fraction toward zero", host, with(cookie(host), false, -1.9),
       host + "\tFALSE\t/\tFALSE\t-1\tsid\tv\n"},
      {"small negative fraction", host, with(cookie(host), false, -0.5),
       host + "\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"beyond the 64-bit range", host, with(cookie(host), false, 1e300),
       host + "\tFALSE\t/\tFALSE\t" + std::to_string(std::numeric_limits<int64_t>::max()) +
           "\tsid\tv\n"},
      {"below the 64-bit range", host, with(cookie(host), false, -1e300),
       host + "\tFALSE\t/\tFALSE\t" + std::to_string(std::numeric_limits<int64_t>::min()) +
           "\tsid\tv\n"},
      {"X domain on its own host", "x.com", cookie(".x.com"),
       ".x.com\tTRUE\t/\tFALSE\t0\tsid\tv\n"},
      {"X domain from a sub-domain", "video.x.com", cookie("X.com"),
       ".x.com\tTRUE\t/\tFALSE\t0\tsid\tv\n"},
      {"former X domain", "mobile.twitter.com", cookie(".twitter.com"),
       ".twitter.com\tTRUE\t/\tFALSE\t0\tsid\tv\n"},
      {"host-only X cookie is a plain one", "x.com", cookie("x.com", true),
       "x.com\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"host-only X cookie on a sub-domain", "video.x.com", cookie("x.com", true), ""},
      {"X cookie for another host", host, cookie(".x.com"), ""},
      {"two leading dots", host, cookie("..example.com"), ""},
      {"host-only parent domain", host, cookie("example.com", true), ""},
      {"mere string suffix", host, cookie("ample.com"), ""},
      {"sub-domain of the video host", host, cookie("a.video.example.com"), ""},
      {"unrelated domain", host, cookie("example.org"), ""},
      {"empty domain", host, cookie(""), ""},
      {"lone dot", host, cookie("."), ""},
      {"trailing dot", host + ".", cookie("example.com."), ""},
      {"underscore", "a_b.example.com", cookie("a_b.example.com"), ""},
      {"space", host, cookie("example .com"), ""},
      {"non-ASCII letter", "xn--caf-dma.example.com", cookie("caf\xc3\xa9.example.com"), ""},
      {"Kelvin sign is not a k", "kk.example.com", cookie("\xe2\x84\xaak.example.com"), ""},
      {"empty path", host, cookie(host, true, ""), ""},
      {"relative path", host, cookie(host, true, "watch"), ""},
      {"tab in value", host, cookie(host, true, "/", "n", "a\tb"), ""},
      {"newline in value", host, cookie(host, true, "/", "n", "a\nb"), ""},
      {"U+0085 in value", host,
       cookie(host, true, "/", "n",
              "a\xc2\x85"
              "b"),
       ""},
      {"DEL in name", host, cookie(host, true, "/", "n\x7f", "v"), ""},
      {"control character in path", host, cookie(host, true, "/a\x01", "n", "v"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = cookieFileText(c.host, {c.cookie});
    if (c.line.empty()) {
      // The text is read for the message only if the assertion fails, and then it does hold a
      // value.
      ASSERT_FALSE(text.ok()) << *text;
      EXPECT_EQ(text.error().text(), kRefused);
    } else {
      ASSERT_TRUE(text.ok()) << text.error().text();
      EXPECT_EQ(*text, kHeader + c.line);
    }
  }
}

TEST(CookieFileText, AllOrNothing) {
  const std::string host = "video.example.com";
  std::vector<SiteCookie> good;
  // The names n0 to n4 differ so that the comparison below also proves the order of the lines.
  for (int i = 0; i < 5; ++i)
    good.push_back(cookie(".example.com", false, "/", "n" + std::to_string(i)));
  auto text = cookieFileText(host, good);
  ASSERT_TRUE(text.ok());
  std::string expected = kHeader;
  for (int i = 0; i < 5; ++i)
    expected += host + "\tFALSE\t/\tFALSE\t0\tn" + std::to_string(i) + "\tv\n";
  EXPECT_EQ(*text, expected);

  // Before the first, in the middle and after the last of the five; at 5 the insert position
  // equals end(), which insert allows.
  for (size_t at : {size_t{0}, size_t{3}, size_t{5}}) {
    auto list = good;
    // The host matches exactly, so the path without a leading slash is the one reason for the
    // refusal.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), cookie(host, true, "no-slash"));
    auto refused = cookieFileText(host, list);
    ASSERT_FALSE(refused.ok()) << "bad cookie at " << at;
    EXPECT_EQ(refused.error().text(), kRefused);
  }
}

TEST(CookieFile, WritesOwnFileOnlyForAcceptedLists) {
  TempDir dir;
  const std::string host = "video.example.com";
  const std::vector<SiteCookie> good = {cookie(".example.com"), cookie(host, true, "/p", "k", "w")};

  // No list and an empty list both mean no file at all, although cookieFileText turns an empty
  // list into a bare header.
  for (const auto& nothing : {std::optional<std::vector<SiteCookie>>(),
                              std::optional<std::vector<SiteCookie>>(std::vector<SiteCookie>())}) {
    auto file = cookieFile(dir.path(), host, nothing);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->path, "");
    EXPECT_FALSE(file->fd.valid());
  }
  EXPECT_TRUE(entries(dir.path()).empty());

  // The acceptable cookie comes first, so the refusal is found after a line could already have
  // been written.
  auto refused =
      cookieFile(dir.path(), host, std::vector<SiteCookie>{good[0], cookie("other.org")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kRefused);
  EXPECT_TRUE(entries(dir.path()).empty());

  // Both results stay alive to the end of the test. Making the second file sweeps the folder, and
  // the first survives because its descriptor is still open.
  auto first = cookieFile(dir.path(), host, good);
  auto second = cookieFile(dir.path(), host, good);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(first->path, second->path);
  for (const auto& path : {first->path, second->path}) {
    EXPECT_EQ(parentPath(path), dir.path());
    EXPECT_EQ(baseName(path).rfind("cookies-", 0), 0u) << path;
    EXPECT_GT(baseName(path).size(), std::string("cookies-").size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readText(path), *cookieFileText(host, good));
  }
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(CookieFile, CreationFailureCarriesSystemText) {
  TempDir dir;
  const std::string missing = dir / "absent";
  auto path = cookieFile(missing, "example.com", std::vector<SiteCookie>{cookie("example.com")});
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().text().find(missing), std::string::npos) << path.error().text();
  EXPECT_NE(path.error().text().find("No such file or directory"), std::string::npos)
      << path.error().text();
  // The missing folder is not created on the way to the failure.
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Only a regular cookie file that nobody holds a lock on is an orphan; a
// held one, a link, a folder or another name is never touched.
TEST(CookieFile, SweepRemovesOnlyUnheldCookieFiles) {
  TempDir dir;
  // The link's target lies in another folder, so the listings of the swept one do not include it
  // and its text shows whether the link was followed.
  TempDir outside;
  writeText(outside / "target", "keep");
  writeText(dir / "cookies-orphan", "x", 0600);
  writeText(dir / "cookies-held", "x", 0600);
  writeText(dir / "other", "x", 0600);
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "cookies-link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "cookies-folder").c_str(), 0700), 0);
  // A flock lock belongs to the open file, not the process, so this descriptor blocks the sweep
  // just as another process would.
  UniqueFd holder(::open((dir / "cookies-held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto own = cookieFile(dir.path(), "example.com", std::vector<SiteCookie>{cookie("example.com")});
  ASSERT_TRUE(own.ok()) << own.error().text();

  // The new file's name is not known beforehand, so sorting finds its place among the fixed ones.
  std::vector<std::string> expected = {"cookies-folder", "cookies-held", "cookies-link", "other",
                                       baseName(own->path)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(dir.path()), expected) << "the orphan goes when a new file is made";

  removeOrphanedCookieFiles(dir.path());
  EXPECT_EQ(listDir(dir.path()), expected) << "held files stay";
  EXPECT_EQ(readText(outside / "target"), "keep");

  // Closing the last descriptor of an open file drops its lock, so both cookie files become
  // orphans for the next sweep.
  holder.reset();
  own->fd.reset();
  removeOrphanedCookieFiles(dir.path());
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"cookies-folder", "cookies-link", "other"}));
}

}  // namespace
}  // namespace vornelle
