// "saveTelegramDownload" through the built host: adopting a file from a
// "Quendra-Telegram" folder, its refusals, repeats and records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "host_harness.h"
#include "saves/telegram_target.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The staged file's name without ".mp4" must equal this ID, and the state files are named after it
// as well.
constexpr const char* kId = "fedcba9876543210fedcba9876543210";
constexpr const char* kFolder = "Channel_1234567";
constexpr const char* kFile = "news 20240229-1234.mp4";
const std::string kContent = "staged video bytes";
// Compared with the frame as text, so a success carries the ID and nothing else.
const std::string kSaved = std::string(R"({"id":")") + kId + "\"}";

std::string errorReply(const std::string& text) { return json{{"error", text}}.dump(); }

// A home with a complete staged video and a request that fits it, so an unchanged fixture
// succeeds. Tests break one thing at a time. The state folder is left for the host to create,
// which lets a test see whether a request got that far.
struct StagedFixture {
  TempDir home;
  std::string staging;
  // An empty argument means the usual place under Downloads; a test that needs another volume
  // passes its own folder.
  explicit StagedFixture(std::string stagingFolder = "") : staging(std::move(stagingFolder)) {
    if (staging.empty()) staging = home / "Downloads/Quendra-Telegram";
    makeDirs(staging);
    makeDirs(movies());
    writeText(source(), kContent);
  }
  std::string movies() const { return home / "Movies"; }
  std::string source() const { return staging + "/" + kId + ".mp4"; }
  std::string target() const { return movies() + "/Telegram/" + kFolder; }
  std::string stateDir() const { return home / "Library/Application Support/Vornelle"; }
  std::string state(const std::string& suffix) const { return stateDir() + "/" + kId + suffix; }

  // Builds a new object at each call, so a test can alter its copy freely. TotalBytes must equal
  // the size of the staged file.
  json request() const {
    return {{"Action", "saveTelegramDownload"},
            {"ID", kId},
            {"Source", source()},
            {"Directory", movies()},
            {"Folder", kFolder},
            {"Filename", kFile},
            {"TotalBytes", kContent.size()}};
  }
  std::vector<std::string> send(const json& body) const {
    // The full name is needed because the member request() hides the free function inside this
    // class.
    HostRun run = vornelle::testing::request(home.path(), body.dump());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.frames();
  }
  // ordered_json keeps the keys in the order they were set, so the result can be compared byte for
  // byte with the file; plain json would sort them.
  std::string statusText(const std::string& placed) const {
    nlohmann::ordered_json status;
    status["state"] = "done";
    status["files"] = json::array({placed});
    status["totalBytes"] = kContent.size();
    status["progress"] = 100;
    return status.dump();
  }
  // `name` is the file name the save is expected to end up with, which differs from the requested
  // one when that is taken.
  void expectRecorded(const std::string& name = kFile) const {
    const std::string placed = target() + "/" + name;
    EXPECT_EQ(readText(placed), kContent);
    EXPECT_EQ(readText(state(".status")), statusText(placed));
    EXPECT_EQ(readText(state(".directory")), target());
    EXPECT_EQ(readText(source()), kContent) << "the staged file is left as it was";
  }
};

// lstat looks at the name itself and not at what a link points to. A missing path gives 0, so a
// comparison means something only for files known to exist.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TelegramStaged, AdoptsTheStagedFileAsASecondName) {
  StagedFixture save;
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  save.expectRecorded();
  // The same inode means that the video was linked and not copied; the staged name and the saved
  // name share one set of bytes.
  EXPECT_EQ(inodeOf(save.target() + "/" + kFile), inodeOf(save.source()));
  // The complete listing also shows that no temporary file was left. The lock file stays after a
  // successful save.
  EXPECT_THAT(listDir(save.stateDir()),
              ElementsAre(std::string(kId) + ".directory", std::string(kId) + ".lock",
                          std::string(kId) + ".status"));
  EXPECT_EQ(modeOf(save.stateDir()), 0700u);
}

// A power cut must never leave a "done" record for a video that is not on
// storage: the video, the folder entry that names it and the record are
// flushed in that order, and the state folder last.
TEST(TelegramStaged, TheVideoIsDurableBeforeItsRecordAndTheRecordAfterIt) {
  StagedFixture staged;
  const std::string trace = staged.home / "trace";
  HostOptions options;
  options.args = {testOrigin()};
  options.input = frame(staged.request().dump());
  options.env["HOME"] = staged.home.path();
  std::string why;
  // An empty wrapper means that the calls can't be traced on this machine; `why` then holds the
  // reason for the skip.
  options.wrapper = syncTraceWrapper(trace, &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(runHost(options).frames(), std::vector<std::string>{kSaved});

  // The trace is boiled down to the steps that matter, so other flushes and renames in it do not
  // disturb the comparison.
  std::vector<std::string> order;
  for (const SyncEvent& event : readSyncTrace(trace)) {
    if (event.flush && event.path == staged.target() + "/" + kFile) order.push_back("video");
    if (event.flush && event.path == staged.target()) order.push_back("its folder");
    if (!event.flush && event.target == staged.state(".status")) {
      // At the rename into ".status", event.path is the temporary file. A note with that same path
      // must have come earlier, or the record was put in place before its bytes were on storage.
      const bool recordFlushed = std::any_of(
          order.begin(), order.end(), [&](auto& seen) { return seen == "record " + event.path; });
      order.push_back(recordFlushed ? "record, flushed" : "record, not flushed");
    }
    // Temporary files are noted with their full path so that the flush of one can't be taken for
    // the flush of another.
    if (event.flush && event.path.find("/.vornelle-") != std::string::npos) {
      order.push_back("record " + event.path);
    }
    if (event.flush && event.path == staged.stateDir()) order.push_back("state folder");
  }
  // The notes with a path have served their purpose. "record, flushed" stays, as it has a comma
  // where they have " /".
  std::erase_if(order, [](const std::string& seen) { return seen.rfind("record /", 0) == 0; });
  EXPECT_THAT(order, ElementsAre("video", "its folder", "record, flushed", "state folder"));
}

TEST(TelegramStaged, RefusedRequestsCreateNothing) {
  struct Case {
    const char* field;
    json value;
    const char* error;
  };
  const char* staging = "Invalid Telegram staging file.";
  const char* names = "Invalid Telegram download filename.";
  // A case's Source may thus lie in a different home than the one the request runs in. It is
  // refused for its form before a file is looked at.
  StagedFixture layout;  // paths for the table; these checks are lexical only
  const std::string folder = layout.staging;
  // Each row changes one field of a valid request, so the error can come only from that field. The
  // first block holds problems with the staged file and the request, the next the names to save
  // under.
  const Case cases[] = {
      {"ID", "FEDCBA9876543210FEDCBA9876543210", staging},
      {"Source", std::string("Downloads/Quendra-Telegram/") + kId + ".mp4", staging},
      {"Source", layout.home / "Downloads/Other/" + kId + ".mp4", staging},
      {"Source", folder + "/0123456789abcdef0123456789abcdef.mp4", staging},
      {"Source", folder + "/" + kId, staging},
      {"Source", folder + "/" + kId + ".mp3", staging},
      {"Source", folder + "/" + kId + ".MP4", staging},
      {"Source", "", staging},
      {"Directory", "", staging},
      {"TotalBytes", 0, staging},
      {"Folder", "NoUnderscore", names},
      {"Folder", "..", names},
      {"Filename", "news 20240229-1234.mkv", names},
      {"Filename", "news 20240229-123.mp4", names},
      {"Filename", "a:b 20240229-1234.mp4", names},
      {"Directory", "Movies", "Enter an absolute macOS folder path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    StagedFixture save;
    json body = save.request();
    body[c.field] = c.value;
    EXPECT_THAT(save.send(body), ElementsAre(errorReply(c.error)));
    // Neither the save folder nor the state folder exists, so the request was refused before the
    // host created its folders and the lock.
    EXPECT_FALSE(exists(save.movies() + "/Telegram"));
    EXPECT_FALSE(exists(save.stateDir()));
  }
}

TEST(TelegramStaged, SourceIsTestedAndPlacedInItsCleanedForm) {
  StagedFixture save;
  json body = save.request();
  // The folder "x" does not exist, so the system could not follow "x/.." in this path. It works
  // only if the host cleans the text first: "//", "." and "x/.." drop out and the usual path
  // remains.
  body["Source"] = save.home.path() + "//Downloads/./x/../Quendra-Telegram/" + kId + ".mp4";
  EXPECT_THAT(save.send(body), ElementsAre(kSaved));
  save.expectRecorded();
}

TEST(TelegramStaged, StagingProblemsAfterTheLockLeaveOnlyFoldersAndTheLock) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer; they get the fixture as an
    // argument and so act on the home of their own case.
    void (*arrange)(const StagedFixture&);
    const char* error;
  };
  const char* folderError = "The Telegram staging folder is inaccessible.";
  const char* fileError = "The Telegram staging file is incomplete or inaccessible.";
  const Case cases[] = {
      {"StillBeingWritten",
       [](const StagedFixture& s) { writeText(s.source(), kContent.substr(1)); }, fileError},
      {"LongerThanAnnounced", [](const StagedFixture& s) { writeText(s.source(), kContent + "x"); },
       fileError},
      {"Missing", [](const StagedFixture& s) { ::unlink(s.source().c_str()); }, fileError},
      {"AFolder",
       [](const StagedFixture& s) {
         ::unlink(s.source().c_str());
         makeDirs(s.source());
       },
       fileError},
      {"ALinkToTheVideo",
       [](const StagedFixture& s) {
         // The link leads to a file with the right bytes and size, so the refusal can come only
         // from its being a link.
         writeText(s.home / "real.mp4", kContent);
         ::unlink(s.source().c_str());
         ASSERT_EQ(::symlink((s.home / "real.mp4").c_str(), s.source().c_str()), 0);
       },
       fileError},
      {"StagingFolderIsALink",
       [](const StagedFixture& s) {
         // The video can still be reached under the old path, through the link; the folder itself
         // has to be a real one.
         ASSERT_EQ(::rename(s.staging.c_str(), (s.home / "elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink((s.home / "elsewhere").c_str(), s.staging.c_str()), 0);
       },
       folderError},
      {"StagingFolderMissing",
       [](const StagedFixture& s) {
         ::unlink(s.source().c_str());
         ::rmdir(s.staging.c_str());
       },
       folderError},
      {"StagingFolderIsAFile",
       [](const StagedFixture& s) {
         ::unlink(s.source().c_str());
         ::rmdir(s.staging.c_str());
         writeText(s.staging, "");
       },
       folderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedFixture save;
    c.arrange(save);
    EXPECT_THAT(save.send(save.request()), ElementsAre(errorReply(c.error)));
    // The target folder is made before the staged file is examined, so it stays behind, empty,
    // after these errors.
    EXPECT_TRUE(exists(save.target()));
    EXPECT_THAT(listDir(save.target()), IsEmpty());
    // Only the lock is left: a ".status" here would make a later try meet a record for a video
    // that was never saved.
    EXPECT_THAT(listDir(save.stateDir()), ElementsAre(std::string(kId) + ".lock"));
  }
}

TEST(TelegramStaged, AnIncompleteFileSucceedsOnceComplete) {
  StagedFixture save;
  // Four of the 18 bytes have arrived, while the request already announces all 18.
  writeText(save.source(), kContent.substr(0, 4));
  EXPECT_THAT(save.send(save.request()),
              ElementsAre(errorReply("The Telegram staging file is incomplete or inaccessible.")));
  writeText(save.source(), kContent);
  // The first try left its lock file and the target folder; neither may stand in the way of the
  // second.
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  save.expectRecorded();
}

TEST(TelegramStaged, ARepeatIsASuccessThatTouchesNothing) {
  StagedFixture save;
  ASSERT_THAT(save.send(save.request()), ElementsAre(kSaved));
  // Inodes are kept rather than contents, because a rewrite with the same text would otherwise go
  // unnoticed.
  const ino_t status = inodeOf(save.state(".status"));
  const ino_t directory = inodeOf(save.state(".directory"));
  ::unlink(save.source().c_str());

  // The staged file is gone by now, so this success has to rest on the record and the saved video.
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  // A second placing would have shown up here as a numbered variant.
  EXPECT_THAT(listDir(save.target()), ElementsAre(kFile));
  // Every state file is replaced by a rename, so a rewrite shows as a new inode.
  EXPECT_EQ(inodeOf(save.state(".status")), status);
  EXPECT_EQ(inodeOf(save.state(".directory")), directory);
}

TEST(TelegramStaged, ARecordThatDoesNotMatchIsRefused) {
  struct Case {
    const char* name;
    // Runs after a first save has succeeded and may change the disk, the next request or both.
    void (*change)(const StagedFixture&, json*);
  };
  const Case cases[] = {
      {"AnotherFolder", [](const StagedFixture&, json* b) { (*b)["Folder"] = "Other_99"; }},
      {"AnotherSize",
       [](const StagedFixture& s, json* b) {
         ::unlink(s.source().c_str());
         // The old name is unlinked first because it shares its inode with the saved video;
         // writing in place would change both. The new file has 22 bytes and the request says 22,
         // so only the recorded 18 disagrees.
         writeText(s.source(), kContent + "more");
         (*b)["TotalBytes"] = kContent.size() + 4;
       }},
      {"SavedVideoDeleted",
       [](const StagedFixture& s, json*) { ::unlink((s.target() + "/" + kFile).c_str()); }},
      {"SavedVideoEmptied",
       [](const StagedFixture& s, json*) {
         // A new file under the saved name; the staged file keeps its bytes.
         ::unlink((s.target() + "/" + kFile).c_str());
         writeText(s.target() + "/" + kFile, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedFixture save;
    ASSERT_THAT(save.send(save.request()), ElementsAre(kSaved));
    const std::string recorded = readText(save.state(".status"));
    json body = save.request();
    c.change(save, &body);
    EXPECT_THAT(save.send(body),
                ElementsAre(errorReply("This Telegram download has already been recorded.")));
    // The refusal leaves the earlier record exactly as it was.
    EXPECT_EQ(readText(save.state(".status")), recorded);
  }
}

TEST(TelegramStaged, AFailedEarlierRecordIsReplaced) {
  StagedFixture save;
  makeDirs(save.stateDir());
  // A record of a failure does not block the ID; only a finished save does that.
  writeText(save.state(".status"), R"({"state":"error","message":"Download failed."})", 0600);
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  save.expectRecorded();
}

TEST(TelegramStaged, ATakenNameGetsTheNumberedVariant) {
  StagedFixture save;
  makeDirs(save.target());
  writeText(save.target() + "/" + kFile, "another video");
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  EXPECT_EQ(readText(save.target() + "/" + kFile), "another video");
  // The number goes before the extension, and the record must name the file actually written, not
  // the one requested.
  save.expectRecorded("news 20240229-1234 (2).mp4");
}

TEST(TelegramStaged, AStagingFolderOnAnotherVolumeIsCopied) {
  struct stat shm, tmp;
  // A hard link can't cross file systems, which is what forces the copy. The test needs two
  // volumes with different device numbers.
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  TempDir volume("/dev/shm");
  {
    StagedFixture save(volume / "Quendra-Telegram");
    ::chmod(save.source().c_str(), 0644);
    EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
    save.expectRecorded();
    const std::string placed = save.target() + "/" + kFile;
    EXPECT_NE(inodeOf(placed), inodeOf(save.source()));
    // The staged file was set to 0644, so 0600 shows that the copy gets its own mode and does not
    // take over the source's.
    EXPECT_EQ(modeOf(placed), 0600u);
  }
}

// In a folder other users can write to, what they made stays theirs: a
// staged file of another user is copied, never linked (its owner could
// rewrite the saved video through it), and a save sub-folder of another
// user is refused (they could swap the video in it).
TEST(TelegramStaged, AnotherUsersFileIsCopiedAndTheirFolderRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
  constexpr uid_t kOther = 12345;
  {
    StagedFixture save;
    // The folder still belongs to the current user; only the file changes hands.
    ASSERT_EQ(::chown(save.source().c_str(), kOther, kOther), 0);
    EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
    save.expectRecorded();
    const std::string placed = save.target() + "/" + kFile;
    struct stat st;
    ASSERT_EQ(::lstat(placed.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inodeOf(save.source()));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // One link means that no other name, and so no other user's folder, leads to the saved bytes.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(modeOf(placed), 0600u);
  }
  const std::string refused = errorReply("Could not write the video to the selected folder.");
  struct Case {
    const char* name;
    std::string folder;  // below Movies, made first and given to the other user
    mode_t mode;
  } cases[] = {
      {"the chat folder", std::string("Telegram/") + kFolder, 0755},
      {"the Telegram folder", "Telegram", 0755},
      {"a chat folder open to everyone", std::string("Telegram/") + kFolder, 0777},
      {"a chat folder closed for now (its owner can open it again)",
       std::string("Telegram/") + kFolder, 0555},
  };
  for (const auto& c : cases) {
    StagedFixture save;
    const std::string folder = save.movies() + "/" + c.folder;
    makeDirs(folder);
    // makeDirs creates the parents as the current user; only the last folder is given away. Naming
    // the chat folder or "Telegram" thus tests each level by itself.
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // The host runs as root here, which the mode bits would not stop. The refusal must therefore
    // come from the folder's owner, also for 0555.
    EXPECT_THAT(save.send(save.request()), ElementsAre(refused)) << c.name;
    EXPECT_FALSE(exists(save.target() + "/" + kFile)) << c.name;
    EXPECT_FALSE(exists(save.state(".status"))) << c.name;
  }
}

// As the streamed save does: recorded whole or not at all.
TEST(TelegramStaged, AnUnwritableStatusTakesThePlacedVideoAndItsFolderFileBack) {
  StagedFixture save;
  // A non-empty folder in the way of the status file makes its rename fail;
  // the reader takes it for a missing record, so the save goes ahead.
  makeDirs(save.state(".status") + "/blocker");
  std::vector<std::string> replies = save.send(save.request());
  ASSERT_EQ(replies.size(), 1u);
  // The reply names the step that failed, and the rename into ".status" is the one the folder
  // blocks.
  EXPECT_EQ(json::parse(replies[0]).value("error", "").rfind("rename ", 0), 0u) << replies[0];
  // By then the video had been placed and ".directory" written; both have to be undone. Removing
  // the placed name does not harm the staged file, although the two share an inode.
  EXPECT_THAT(listDir(save.target()), IsEmpty());
  EXPECT_FALSE(exists(save.state(".directory")));
  EXPECT_EQ(readText(save.source()), kContent);
}

// APFS refuses a name with a code point it does not know: the save takes
// the name's plain characters, for the chat's folder, the file or both, and
// the record says so (strace refuses every call on the first name, as APFS
// would).
TEST(TelegramStaged, ANameTheVolumeRefusesIsSavedUnderItsPlainCharacters) {
  const std::string emoji = "\xF0\x9F\xAB\x9F";  // U+1FADF
  const std::string folder = "Chat " + emoji + "_1234567";
  const std::string file = "news " + emoji + " 20240229-1234.mp4";
  // When both names are changed the record carries both notes, the folder's first, with a space
  // between.
  const std::string both = std::string(kPlainTelegramFolder) + " " + kPlainTelegramName;
  const struct {
    const char* name;
    std::string folder, file;
    bool folderRefused, fileRefused;
    // Only the refused character is dropped. The spaces on either side of it stay, which is why
    // the expected file name has two in a row.
    std::string placedFolder, placedFile, message;
  } cases[] = {
      {"the file's name", kFolder, file, false, true, kFolder, "news  20240229-1234.mp4",
       kPlainTelegramName},
      {"the chat's folder", folder, kFile, true, false, "Chat _1234567", kFile,
       kPlainTelegramFolder},
      {"both", folder, file, true, true, "Chat _1234567", "news  20240229-1234.mp4", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagedFixture save;
    json request = save.request();
    request["Folder"] = c.folder;
    request["Filename"] = c.file;
    const std::string telegram = save.movies() + "/Telegram/";
    // The folder is refused by its own name; the file by its name in the
    // folder the save ends up using.
    const std::string refused =
        c.folderRefused ? telegram + c.folder : telegram + c.placedFolder + "/" + c.file;
    std::vector<std::string> alsoRefused;
    // When both names are refused, the file is tried inside the folder already renamed to "Chat
    // _1234567", so that second path needs a refusal of its own.
    if (c.folderRefused && c.fileRefused) {
      alsoRefused.push_back(telegram + c.placedFolder + "/" + c.file);
    }
    std::string why;
    HostOptions options;
    // The list names the calls by which a folder or file could come into being under the refused
    // name, so that no route to it succeeds.
    options.wrapper =
        systemCallHeldOn("mkdir,mkdirat,link,linkat,rename,renameat,renameat2,open,openat", refused,
                         "error=EILSEQ", &why, alsoRefused);
    if (options.wrapper.empty()) GTEST_SKIP() << why;
    options.args = {testOrigin()};
    options.input = frame(request.dump());
    options.env["HOME"] = save.home.path();
    // The leak check of AddressSanitizer does not work in a process that is being traced, and
    // would fail the run for that reason alone.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    HostRun run = runHost(options);
    ASSERT_EQ(run.frames().size(), 1u) << run.out << run.err;
    EXPECT_EQ(run.reply().value("id", ""), kId) << run.out;
    const std::string plain = telegram + c.placedFolder + "/" + c.placedFile;
    EXPECT_EQ(readText(plain), kContent);
    // No folder with the refused name or other leftover may stand beside the one used.
    EXPECT_THAT(listDir(save.movies() + "/Telegram"), ElementsAre(c.placedFolder));
    const json record = json::parse(readText(save.state(".status")));
    // The record must point to the plain path, as later requests find the video through it.
    EXPECT_EQ(record["files"], json::array({plain}));
    EXPECT_EQ(record.value("message", ""), c.message);
  }
}

TEST(TelegramStaged, StreamedAndStagedRecordsMeet) {
  // A streamed save recorded for the same folder and size is the same save.
  StagedFixture save;
  // The streamed request has the same fields as the staged one; only the action differs, so both
  // describe the same save.
  json streamed = save.request();
  streamed["Action"] = "receiveTelegramDownload";
  HostOptions options;
  options.args = {testOrigin()};
  options.env["HOME"] = save.home.path();
  // A streamed save takes three frames here: the request, the whole content as one Base64 chunk
  // and the finish.
  options.input = frame(streamed.dump()) + frame(json{{"Chunk", base64Encode(kContent)}}.dump()) +
                  frame(R"({"Finish":true})");
  // Only the last frame is compared, as a streamed save may answer its earlier frames too.
  ASSERT_EQ(runHost(options).frames().back(), kSaved);
  const ino_t placed = inodeOf(save.target() + "/" + kFile);
  EXPECT_THAT(save.send(save.request()), ElementsAre(kSaved));
  EXPECT_THAT(listDir(save.target()), ElementsAre(kFile));
  // The same single file with the same inode shows that the staged request placed nothing new.
  EXPECT_EQ(inodeOf(save.target() + "/" + kFile), placed);

  // A staged record refuses a later streamed save of the same ID.
  StagedFixture other;
  ASSERT_THAT(other.send(other.request()), ElementsAre(kSaved));
  json again = other.request();
  again["Action"] = "receiveTelegramDownload";
  options.env["HOME"] = other.home.path();
  // Only the opening frame is sent: the refusal has to come before any content, as the one reply.
  options.input = frame(again.dump());
  EXPECT_THAT(runHost(options).frames(),
              ElementsAre(errorReply("This Telegram download has already been recorded.")));
}

}  // namespace
}  // namespace vornelle::testing
