// Finding the external programs, and the head of every yt-dlp command line.
#include "download/tools.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_files.h"

namespace vornelle {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// The tests build small folder trees, point PATH and the current folder at them, and check which
// program findTool picks, which environment yt-dlp gets and which arguments prepareDownload puts
// together. PATH and the current folder belong to the whole process, so each test that changes
// them puts them back. Failures are compared by their full text, which for a missing tool is built
// here. Cookie checks also look into the state folder, because a refused request must leave no
// cookie file there.
std::string missingText(const std::string& name) {
  return "Vornelle could not find " + name + ". Run install.command from the complete Mac package.";
}

// Sets PATH (and the current folder) for one test and puts both back.
class SearchScope {
 public:
  // Failures are reported with EXPECT_EQ because gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  SearchScope(const std::string& path, const std::string& cwd) {
    const char* old = std::getenv("PATH");
    // An unset PATH and an empty one are different states, and the destructor needs to know which
    // to restore.
    hadPath_ = old != nullptr;
    // The text is copied before setenv runs, since that call may invalidate the pointer getenv
    // gave.
    if (hadPath_) oldPath_ = old;
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) oldCwd_ = buf;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(::chdir(cwd.c_str()), 0) << cwd;
  }
  ~SearchScope() {
    if (hadPath_) {
      ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // If getcwd failed, oldCwd_ is empty and the current folder is left as it is.
    if (!oldCwd_.empty() && ::chdir(oldCwd_.c_str()) != 0)
      ADD_FAILURE() << "cannot return to " << oldCwd_;
  }
  // A copy would restore the environment a second time, at a moment nobody chose.
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;

 private:
  bool hadPath_ = false;
  std::string oldPath_;
  std::string oldCwd_;
};

// What a folder holds under the tool's name: an executable, a file without
// any execute bit, a folder, a link to an executable, a dangling link.
enum class Entry { none, program, plainFile, folder, linkToProgram, danglingLink };

// Puts one entry into the folder, making the folder first. With Entry::none even the folder stays
// uncreated, so those cases also cover a PATH entry that does not exist. A failed ASSERT leaves
// this function but not the calling test.
void place(const std::string& folder, const std::string& name, Entry entry) {
  if (entry == Entry::none) return;
  ASSERT_TRUE(makeDirs(folder, 0755).ok()) << folder;
  const std::string path = folder + "/" + name;
  switch (entry) {
    case Entry::none:
      break;
    case Entry::program:
      writeText(path, "#!/bin/sh\n", 0755);
      break;
    case Entry::plainFile:
      writeText(path, "#!/bin/sh\n", 0644);
      break;
    case Entry::folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      break;
    case Entry::linkToProgram:
      // The real program gets another name, so a search for the tool can reach it only through the
      // link. The link target is relative and is resolved from the folder that holds the link.
      writeText(folder + "/real-" + name, "#!/bin/sh\n", 0700);
      ASSERT_EQ(::symlink(("real-" + name).c_str(), path.c_str()), 0);
      break;
    case Entry::danglingLink:
      ASSERT_EQ(::symlink("absent-target", path.c_str()), 0);
      break;
  }
}

TEST(FindTool, SearchOrder) {
  // A name nobody else has, so /opt/homebrew/bin and /usr/local/bin of this
  // machine never decide; those folders are covered by the same test as bin.
  const std::string name = "vn-tool-" + std::to_string(::getpid());
  struct SearchCase {
    const char* label;
    Entry inBin;
    Entry inAbsolutePath;
    std::string path;    // PATH, with "A" for the absolute folder and "W" for the work folder
    Entry inWorkFolder;  // the current folder, reached through relative entries
    const char* found;   // "bin", "A", or "" for not found
  };
  // An empty PATH entry means the current folder. With ":A" and a program in the work folder, the
  // search meets that program first and ends with nothing found, although A holds a good copy. If
  // the work folder has no such program, or just a folder of that name, the search goes on and A
  // is found. In "A::." the absolute folder comes first, so the relative entries are not reached.
  const SearchCase cases[] = {
      {"program in bin", Entry::program, Entry::program, "A", Entry::none, "bin"},
      {"link to a program in bin", Entry::linkToProgram, Entry::program, "A", Entry::none, "bin"},
      {"bin copy without execute bit", Entry::plainFile, Entry::program, "A", Entry::none, "A"},
      {"folder of that name in bin", Entry::folder, Entry::program, "A", Entry::none, "A"},
      {"dangling link in bin", Entry::danglingLink, Entry::program, "A", Entry::none, "A"},
      {"nothing anywhere", Entry::none, Entry::none, "A", Entry::none, ""},
      {"bin unusable, nothing on PATH", Entry::plainFile, Entry::none, "A", Entry::none, ""},
      {"PATH entry without execute bit", Entry::none, Entry::plainFile, "A", Entry::none, ""},
      {"PATH entry with a folder of that name", Entry::none, Entry::folder, "A", Entry::none, ""},
      {"link on PATH", Entry::none, Entry::linkToProgram, "A", Entry::none, "A"},
      {"empty PATH", Entry::none, Entry::program, "", Entry::none, ""},
      {"empty entry first decides", Entry::none, Entry::program, ":A", Entry::program, ""},
      {"dot entry first decides", Entry::none, Entry::program, ".:A", Entry::program, ""},
      {"relative entry first decides", Entry::none, Entry::program, "sub/..:A", Entry::program, ""},
      {"trailing empty entry decides", Entry::none, Entry::none, "A:", Entry::program, ""},
      {"relative entry without the tool", Entry::none, Entry::program, ".:A", Entry::none, "A"},
      {"relative entry with a folder of that name", Entry::none, Entry::program, ":A",
       Entry::folder, "A"},
      {"absolute entry before a relative one", Entry::none, Entry::program, "A::.", Entry::program,
       "A"},
      {"bin wins over a relative entry", Entry::program, Entry::none, ".", Entry::program, "bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    const std::string stateDir = root / "state";
    const std::string absolute = root / "absolute";
    const std::string work = root / "work";
    ASSERT_TRUE(makeDirs(stateDir, 0700).ok());
    // The folder "sub" must exist for the entry "sub/.." to lead back to the work folder.
    ASSERT_TRUE(makeDirs(work + "/sub", 0755).ok());
    place(stateDir + "/bin", name, c.inBin);
    place(absolute, name, c.inAbsolutePath);
    place(work, name, c.inWorkFolder);

    std::string path;
    // Each capital A becomes the absolute folder and other characters are copied, so "sub/..:A"
    // turns into "sub/..:" followed by that path. A literal capital A cannot be used in these PATH
    // strings.
    for (char ch : c.path) path += ch == 'A' ? absolute : std::string(1, ch);
    // Declared after root, so it is destroyed first and the process has left the work folder
    // before root goes away.
    SearchScope scope(path, work);

    auto found = findTool(stateDir, name);
    const std::string wanted = c.found == std::string("bin") ? stateDir + "/bin/" + name
                               : c.found == std::string("A") ? absolute + "/" + name
                                                             : "";
    if (wanted.empty()) {
      // gtest evaluates the streamed part only when the assertion fails, so *found is read only if
      // there is a value.
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_EQ(found.error().text(), missingText(name));
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, wanted);
    }
  }
}

TEST(FindTool, UnsetPathFindsNothing) {
  TempDir root;
  const std::string name = "vn-unset-" + std::to_string(::getpid());
  // The program lies in the current folder, so finding nothing also shows that an unset PATH does
  // not fall back to that folder.
  place(root.path(), name, Entry::program);
  // The scope records the old PATH before it is unset below, and its destructor brings it back.
  SearchScope scope("", root.path());
  ::unsetenv("PATH");
  auto found = findTool(root / "state", name);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), missingText(name));
}

TEST(FindTool, RealProgramsOnPath) {
  // The installed yt-dlp of this machine, found by the search along PATH
  // when the state folder holds no copy.
  TempDir root;
  // The first entry does not exist, so the search has to pass over it to reach the real folders.
  SearchScope scope("/nonexistent:/usr/bin:/bin", root.path());
  if (::access("/usr/bin/yt-dlp", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/yt-dlp here";
  auto found = findTool(root / "state", "yt-dlp");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->front(), '/');
  struct stat st {};
  // stat follows links, so an installed yt-dlp that is a link to a regular file passes as well.
  EXPECT_EQ(::stat(found->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FindTool, NamesWithPathsAreRefused) {
  TempDir root;
  // Both programs exist, so joining the name to the bin folder would succeed: "../bin/tool" leads
  // back to state/bin/tool and "sub/tool" to the second one. The refusal therefore has to come
  // from the name itself.
  place(root / "state/bin", "tool", Entry::program);
  place(root / "state/bin/sub", "tool", Entry::program);
  for (const std::string name : {"", "sub/tool", "../bin/tool", "..", "."}) {
    SCOPED_TRACE(name);
    auto found = findTool(root / "state", name);
    ASSERT_FALSE(found.ok()) << *found;
    EXPECT_EQ(found.error().text(), missingText(name));
  }
}

// Lists the names that begin with "cookies-". A folder that cannot be opened gives an empty list,
// the same as one without cookie files.
std::vector<std::string> cookieFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = ::readdir(dir)) {
    // The name is copied because the next readdir may overwrite the entry.
    std::string entry = e->d_name;
    if (entry.rfind("cookies-", 0) == 0) names.push_back(entry);
  }
  ::closedir(dir);
  return names;
}

// Builds a cookie for the given domain; the name and value set here are the last two columns of
// the file expected further down.
SiteCookie cookieFor(std::string domain, bool hostOnly = false) {
  SiteCookie c;
  c.Domain = std::move(domain);
  c.HostOnly = hostOnly;
  c.Path = "/";
  c.Name = "sid";
  c.Value = "secret";
  return c;
}

// The PATH entries of an environment, and how many there are.
std::vector<std::string> pathEntries(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // Every match is kept, duplicates included, so that the test can insist on exactly one. The
    // five characters of "PATH=" are cut off.
    if (entry.rfind("PATH=", 0) == 0) out.push_back(entry.substr(5));
  }
  return out;
}

TEST(YtdlpEnvironment, StateBinComesFirstOnPath) {
  struct Case {
    const char* name;
    const char* path;  // nullptr: unset
    std::string stateDir;
    std::string expected;
  } cases[] = {
      {"browser's PATH", "/usr/bin:/bin:/usr/sbin:/sbin", "/h/Vornelle",
       "/h/Vornelle/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"a user's PATH", "/opt/homebrew/bin:/usr/bin", "/h/A B",
       "/h/A B/bin:/opt/homebrew/bin:/usr/bin"},
      {"empty PATH adds no current folder", "", "/h/Vornelle", "/h/Vornelle/bin"},
      {"unset PATH: the system's default after bin", nullptr, "/h/Vornelle", ""},
      {"a colon in the state folder leaves PATH alone", "/usr/bin:/bin", "/h/a:b", "/usr/bin:/bin"},
  };
  const char* old = std::getenv("PATH");
  // saved holds its own copy because the setenv calls below may invalidate old. After that, old is
  // only compared with null, to tell unset from empty.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("VORNELLE_TEST_KEPT", "yes", 1);
  // PATH has no way to escape a colon: "/h/a:b/bin" would be read as "/h/a" and the relative
  // "b/bin". That is why the state folder with a colon adds nothing. An empty PATH must likewise
  // not leave "bin:" behind, whose empty last entry would mean the current folder.
  for (const auto& c : cases) {
    if (c.path == nullptr) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", c.path, 1);
    }
    const auto env = ytdlpEnvironment(c.stateDir);
    const auto path = pathEntries(env);
    // With two PATH entries in one environment, it would be up to the started program which one it
    // uses.
    ASSERT_EQ(path.size(), 1u) << c.name;
    if (c.path == nullptr) {
      // The default PATH depends on the system, so the check asks for the bin folder in front, an
      // absolute folder right after it, and /usr/bin somewhere.
      EXPECT_EQ(path[0].rfind(c.stateDir + "/bin:/", 0), 0u) << c.name << ": " << path[0];
      EXPECT_NE(path[0].find("/usr/bin"), std::string::npos) << c.name << ": " << path[0];
    } else {
      EXPECT_EQ(path[0], c.expected) << c.name;
    }
    // The rest of the environment has to be passed on, not just PATH.
    EXPECT_NE(std::find(env.begin(), env.end(), "VORNELLE_TEST_KEPT=yes"), env.end()) << c.name;
  }
  ::unsetenv("VORNELLE_TEST_KEPT");
  if (old == nullptr) {
    ::unsetenv("PATH");
  } else {
    ::setenv("PATH", saved.c_str(), 1);
  }
}

TEST(PrepareDownload, ArgumentLists) {
  const std::string page = "https://video.example.com/watch/1";
  const std::string agent511 =
      std::string(509, 'a') + "\xc3\xa9";  // 511 bytes, one of them non-ASCII
  // The head ends with "--referer", so the first item of each tail is its value: the page URL when
  // the request names no referrer.
  const std::vector<std::string> head = {"--ignore-config", "--no-playlist", "--socket-timeout",
                                         "20", "--referer"};
  struct ArgumentCase {
    const char* label;
    std::string url;
    std::string referer;
    std::string agent;
    std::vector<std::string> tail;  // after the fixed head
  };
  // The limit on the user agent counts bytes: 509 letters plus a two-byte character make 511 and
  // are kept, while 512 are left out. An agent that is too long or holds a control character is
  // dropped without failing the request. U+0085 is such a character although it takes two bytes in
  // UTF-8, whereas the lone byte 0xff is passed on unchanged.
  const ArgumentCase cases[] = {
      {"no referrer: the page itself", page, "", "", {page}},
      {"own referrer",
       page,
       "https://blog.example.org/post?id=2",
       "",
       {"https://blog.example.org/post?id=2"}},
      {"user agent",
       page,
       "",
       "Mozilla/5.0 (Macintosh)",
       {page, "--user-agent", "Mozilla/5.0 (Macintosh)"}},
      {"511-byte agent with non-ASCII letters",
       page,
       "",
       agent511,
       {page, "--user-agent", agent511}},
      {"512-byte agent left out", page, "", std::string(512, 'a'), {page}},
      {"agent with a tab left out", page, "", "Mozilla\t5.0", {page}},
      {"agent with U+0085 left out", page, "", "Mozilla\xc2\x85", {page}},
      {"agent with invalid UTF-8 kept",
       page,
       "",
       "Mozilla\xff",
       {page, "--user-agent", "Mozilla\xff"}},
  };
  TempDir stateDir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Message request;
    request.URL = c.url;
    request.Referer = c.referer;
    request.UserAgent = c.agent;
    auto prepared = prepareDownload(stateDir.path(), request);
    ASSERT_TRUE(prepared.ok()) << prepared.error().text();
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(prepared->args, expected);
    EXPECT_EQ(prepared->cookiePath, "");
  }
  // All cases share one state folder, so this single look covers every request above: without
  // cookies, no cookie file is written.
  EXPECT_TRUE(cookieFiles(stateDir.path()).empty());
}

TEST(PrepareDownload, CookieFileForTheLowerCasedHost) {
  struct CookieCase {
    const char* label;
    std::string url;
    SiteCookie cookie;
    std::string hostInFile;  // empty: the cookies are refused
  };
  // In the second case the port is dropped before comparing, so the host-only cookie equals
  // "video.example.com". In the third the host is "video.example.com." with its dot, the
  // comparison fails, and the request is refused.
  const CookieCase cases[] = {
      {"capital host", "https://VIDEO.Example.COM/watch", cookieFor(".example.com"),
       "video.example.com"},
      {"host with port", "http://video.example.com:8080/watch",
       cookieFor("video.example.com", true), "video.example.com"},
      // The trailing dot stays part of the host, which then no cookie domain can equal.
      {"trailing dot kept", "https://video.example.com./watch",
       cookieFor("video.example.com", true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own folder, because the count of cookie files at the end must be exactly
    // one.
    TempDir stateDir;
    Message request;
    request.URL = c.url;
    request.UserAgent = "Agent";
    request.EdgeSiteCookies = std::vector<SiteCookie>{c.cookie};
    auto prepared = prepareDownload(stateDir.path(), request);
    if (c.hostInFile.empty()) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error().text(), "The browser cookies do not match this video source.");
      EXPECT_TRUE(cookieFiles(stateDir.path()).empty());
      continue;
    }
    ASSERT_TRUE(prepared.ok()) << prepared.error().text();
    const std::string& path = prepared->cookiePath;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(parentPath(path), stateDir.path());
    // The referrer keeps the URL as it was given, capitals included; lower case applies to the
    // host in the cookie file.
    const std::vector<std::string> expected = {
        "--ignore-config", "--no-playlist", "--socket-timeout", "20", "--referer", c.url,
        "--user-agent",    "Agent",         "--cookies",        path};
    EXPECT_EQ(prepared->args, expected);
    // The line names the exact host of the request, even for the cookie whose domain was
    // ".example.com", so the file does not widen the cookie to sister hosts.
    EXPECT_EQ(readText(path), "# Netscape HTTP Cookie File\n" + c.hostInFile +
                                  "\tFALSE\t/\tFALSE\t0\tsid\tsecret\n");
    EXPECT_EQ(cookieFiles(stateDir.path()).size(), 1u);
  }
}

TEST(PrepareDownload, FirstFailingCheckDecides) {
  const std::string notWeb = "Only HTTP and HTTPS video URLs are supported.";
  struct FailureCase {
    const char* label;
    std::string url;
    std::string referer;
    std::vector<SiteCookie> cookies;
    std::string text;
  };
  // Several rows break more than one rule, and the text shows which check ran first: page URL,
  // then referrer, then cookies. In the first row the ftp page wins over the foreign cookie; in
  // the third the relative referrer does.
  const FailureCase cases[] = {
      {"bad page URL",
       "ftp://example.com/a",
       "https://example.com/",
       {cookieFor("other.org")},
       notWeb},
      {"blocked page before a bad referrer",
       "https://www.youtube.com/watch?v=1",
       "mailto:a@b.c",
       {},
       "YouTube downloads are unavailable."},
      {"bad referrer though the page passes",
       "https://video.example.com/1",
       "relative/page",
       {cookieFor("other.org")},
       notWeb},
      {"blocked referrer",
       "https://video.example.com/1",
       "https://youtu.be/x",
       {},
       "YouTube downloads are unavailable."},
      {"foreign cookie",
       "https://video.example.com/1",
       "",
       {cookieFor("example.com"), cookieFor("other.org")},
       "The browser cookies do not match this video source."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir stateDir;
    Message request;
    request.URL = c.url;
    request.Referer = c.referer;
    request.EdgeSiteCookies = c.cookies;
    auto prepared = prepareDownload(stateDir.path(), request);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().text(), c.text);
    // In the last row the first cookie matches and the second does not. One foreign cookie refuses
    // the whole request, and the matching one must not have been written either.
    EXPECT_TRUE(cookieFiles(stateDir.path()).empty());
  }
}

}  // namespace
}  // namespace vornelle
