// "statusBatch", "cancel" and "reveal" over the host's real channel, against
// state files laid out the way the worker and the saves leave them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "base/config.h"
#include "host_harness.h"

namespace vornelle::testing {
namespace {

// No download worker runs here. A test writes the files of a download by hand, all named after its
// ID: ".status" holds the JSON record, ".directory" the folder and ".cancel" marks a requested
// cancel. It then checks what the host makes of them.
class StatusActions : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = home_ / "Library/Application Support/Vornelle";
    makeDirs(state_);
    makeDirs(home_ / "Movies");
  }

  // Builds a valid ID of 32 lower-case hex digits: id(10) is thirty zeros and a zero less than one
  // would write in decimal, ending in "0a". The buffer's 33rd byte is for the terminating null.
  // Padding makes the text order of IDs the same as their numeric order.
  static std::string id(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
  }
  // The host takes the age of a record from the file's modification time, so an age is made by
  // setting that time back after writing. Writing the same ID again starts the age afresh.
  void status(const std::string& id, const std::string& record, time_t ageSeconds = 0) {
    const std::string path = state_ + "/" + id + ".status";
    writeText(path, record, 0600);
    if (ageSeconds > 0) {
      time_t when = std::time(nullptr) - ageSeconds;
      struct timeval times[2] = {{when, 0}, {when, 0}};
      ::utimes(path.c_str(), times);
    }
  }
  void directory(const std::string& id, const std::string& folder) {
    writeText(state_ + "/" + id + ".directory", folder, 0600);
  }
  void cancelMarker(const std::string& id) { writeText(state_ + "/" + id + ".cancel", "", 0600); }
  // The stored "filesExist" is false on purpose: a true in the reply can then come only from the
  // host's own look at the disk. `file` is pasted in without escaping, so it must not hold quotes
  // or backslashes.
  std::string done(const std::string& file) {
    return R"({"state":"done","files":[")" + file +
           R"("],"filesExist":false,"totalBytes":5,"progress":100})";
  }
  nlohmann::json ask(const nlohmann::json& body) {
    return request(home_.path(), body.dump()).reply();
  }

  TempDir home_;
  std::string state_;
};

// A missing, a null and an empty list count as the same request. The frame is compared as text,
// which fixes the order of the keys as well as their values.
TEST_F(StatusActions, BatchWithoutIDsReportsFlagsAndVersionExactly) {
  for (const char* body : {R"({"Action":"statusBatch"})", R"({"Action":"statusBatch","IDs":null})",
                           R"({"Action":"statusBatch","IDs":[]})"}) {
    HostRun run = request(home_.path(), body);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.frames().size(), 1u);
    EXPECT_EQ(run.frames()[0],
              R"({"statuses":{},"telegramBotSave":true,"telegramDirectSave":true,)"
              R"("telegramSave":true,"telegramStableFolder":true,"version":"1.2.44"})")
        << body;
  }
}

// One batch covers the states a record can lead to, so the entries must also not influence each
// other.
TEST_F(StatusActions, BatchDerivesEveryState) {
  const std::string movie = home_ / "Movies/clip.mp4";
  writeText(movie, "video");
  writeText(home_ / "Movies/empty.mp4", "");
  ::symlink(movie.c_str(), (home_ / "Movies/link.mp4").c_str());
  makeDirs(home_ / "Movies/folder.mp4");

  const std::string running = id(1), marked = id(2), stale = id(3), edge = id(4), missing = id(5);
  const std::string kept = id(6), deleted = id(7), emptied = id(8), folder = id(9), linked = id(10),
                    broken = id(11);
  status(
      running,
      R"({"state":"running","filesExist":false,"downloadedBytes":5,"totalBytes":10,"progress":50})");
  directory(running, home_ / "Movies");
  status(marked, R"({"state":"running","filesExist":false})");
  cancelMarker(marked);
  // One second past the limit of 600, so the record counts as abandoned although it still says
  // "running".
  status(stale, R"({"state":"running","filesExist":false})", 601);
  directory(stale, home_ / "Movies");
  status(kept, done(movie));
  status(deleted, done(home_ / "Movies/gone.mp4"));
  status(emptied, done(home_ / "Movies/empty.mp4"));
  status(folder, done(home_ / "Movies/folder.mp4"));
  status(linked, done(home_ / "Movies/link.mp4"));
  // Text that is not JSON is treated like a record that does not exist.
  status(broken, "{not json");

  // Fifteen entries for eleven downloads: a word, an ID with a leading space and one of 33
  // characters are skipped without an error, and the last entry repeats the first.
  nlohmann::json ids = {running, marked,    stale,         edge,        missing,
                        kept,    deleted,   emptied,       folder,      linked,
                        broken,  "SKIPPED", " " + running, id(1) + "0", running};
  // "Exactly 600 seconds old" lasts only while the second in which the age was
  // set lasts; on a slow machine it may turn before the host reads the file,
  // so the request is repeated until one is answered within that second.
  nlohmann::json reply;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The clock is read before the file is dated and again after the reply. If both show the same
    // second, the host saw an age of exactly 600.
    const time_t before = std::time(nullptr);
    status(edge, R"({"state":"running","filesExist":false})", 600);
    reply = ask({{"Action", "statusBatch"}, {"IDs", ids}});
    if (std::time(nullptr) == before) break;
  }
  // The version and the feature flags belong to the request without IDs; a batch with IDs leaves
  // the version out.
  EXPECT_FALSE(reply.contains("version"));
  const auto& s = reply["statuses"];
  EXPECT_EQ(s.size(), 11u) << "malformed IDs are skipped and a repeated ID is reported once";

  // The byte counts are passed through from the record, while "canCancel" is added by the host.
  EXPECT_EQ(
      s[running],
      nlohmann::json::parse(
          R"({"state":"running","filesExist":false,"totalBytes":10,"downloadedBytes":5,"progress":50,"canCancel":true})"));
  // The waiting marker replaces "canCancel" with "cancelling", though the record itself is
  // unchanged.
  EXPECT_EQ(s[marked],
            nlohmann::json::parse(R"({"state":"running","filesExist":false,"cancelling":true})"));
  const auto staleRecord = nlohmann::json::parse(
      R"({"state":"error","message":"The download worker stopped responding.","filesExist":false})");
  EXPECT_EQ(s[stale], staleRecord);
  EXPECT_EQ(s[edge]["state"], "running") << "exactly 600 seconds is not yet stale";
  const auto notFound = nlohmann::json::parse(
      R"({"state":"error","message":"Download task was not found.","filesExist":false})");
  EXPECT_EQ(s[missing], notFound);
  EXPECT_EQ(s[broken], notFound);
  EXPECT_EQ(s[kept]["filesExist"], true);
  // The link is followed to the video it points to, so a linked file counts as existing.
  EXPECT_EQ(s[linked]["filesExist"], true);
  EXPECT_EQ(s[deleted]["filesExist"], false);
  // An empty file does not count as a saved video, nor does a folder with a video's name.
  EXPECT_EQ(s[emptied]["filesExist"], false);
  EXPECT_EQ(s[folder]["filesExist"], false);
  // The folder is for the host's own use and must not reach the page in any state.
  for (const auto& [key, record] : s.items()) EXPECT_FALSE(record.contains("directory")) << key;
}

// A status file longer than one read is read whole, and its message is shown
// up to the reply's bound for one record (8192 bytes); text that the reply
// must escape comes through escaped.
// 250 records whose paths are made of characters written as six-byte
// escapes would need more than a frame: the reply still goes out, whole and
// under 1 MiB, with as many records as fit, in key order.
TEST_F(StatusActions, ABatchTooLargeForAFrameAnswersWhatFits) {
  std::vector<std::string> ids;
  const std::string path = "/" + std::string(1000, '&') + ".mp4";
  for (int n = 0; n < 250; ++n) {
    ids.push_back(id(n));
    status(ids.back(),
           nlohmann::json({{"state", "done"}, {"files", {path}}, {"progress", 100}}).dump());
  }
  HostRun run =
      request(home_.path(), nlohmann::json({{"Action", "statusBatch"}, {"IDs", ids}}).dump());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.frames().size(), 1u) << "no reply at all";
  EXPECT_LE(run.frames()[0].size(), 1048576u);
  const nlohmann::json statuses = run.reply()["statuses"];
  ASSERT_TRUE(statuses.is_object());
  EXPECT_GT(statuses.size(), 100u);
  EXPECT_LT(statuses.size(), 250u);
  // The IDs were made in rising order, which is also the key order of the reply, so the records
  // that fit must be ids[0] up to the last without a gap.
  for (size_t n = 0; n < statuses.size(); ++n) {
    EXPECT_EQ(statuses[ids[n]]["files"], nlohmann::json::array({path})) << "the first ones, whole";
  }
}

// One record whose escaped text alone would outgrow a frame is still
// answered, its message and path cut to the bound of one record.
TEST_F(StatusActions, ARecordLargerThanAFrameIsAnsweredWithinItsBound) {
  const std::string huge = id(7);
  const std::string message(170000, '<');  // about 1 MiB once escaped
  const std::string path = "/" + std::string(200000, '&') + ".mp4";
  status(huge,
         nlohmann::json({{"state", "error"}, {"message", message}, {"files", {path}}}).dump());
  HostRun run =
      request(home_.path(), nlohmann::json({{"Action", "statusBatch"}, {"IDs", {huge}}}).dump());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.frames().size(), 1u);
  // Each text is cut to 8192 bytes, at most 49,152 once escaped. Message and path together stay
  // near 98,000, below the 131,072 allowed here.
  EXPECT_LT(run.frames()[0].size(), 128u * 1024) << "a few KiB per text, six bytes per escape";
  const nlohmann::json shown = run.reply()["statuses"][huge];
  // The bound counts the bytes of the text itself, before escaping.
  EXPECT_EQ(shown["message"], message.substr(0, 8192));
  EXPECT_EQ(shown["files"], nlohmann::json::array({path.substr(0, 8192)}));
}

TEST_F(StatusActions, BatchReadsLongStatusesWholeAndEscapesTheirText) {
  const std::string movie = home_ / "Movies/a<b>&c.mp4";
  writeText(movie, "video");
  const std::string longMessage = std::string(100000, 'm') + "end";
  const std::string big = id(1), odd = id(2);
  status(big, R"({"state":"error","message":")" + longMessage + R"(","filesExist":false})");
  status(odd, done(movie));

  // The IDs are sent in falling order so that sorted keys in the reply can't be mistaken for the
  // order of the request.
  HostRun run =
      request(home_.path(), nlohmann::json{{"Action", "statusBatch"}, {"IDs", {odd, big}}}.dump());
  ASSERT_EQ(run.frames().size(), 1u) << run.out;
  // The raw frame is searched, because parsing would turn the escapes back into the characters.
  const std::string text = run.frames()[0];
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << "written as \\u003c, \\u003e, \\u0026";
  EXPECT_LT(text.find(big), text.find(odd)) << "statuses are keyed in sorted order";
  const auto s = run.reply()["statuses"];
  EXPECT_EQ(s[big]["state"], "error") << "read whole, or it would read as not found";
  EXPECT_EQ(s[big]["message"], longMessage.substr(0, 8192));
  EXPECT_EQ(s[odd]["files"], nlohmann::json::array({movie}));
  EXPECT_EQ(s[odd]["filesExist"], true);
}

TEST_F(StatusActions, BatchLimitIs250IDs) {
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < 250; ++i) ids.push_back(id(i + 1));
  EXPECT_EQ(ask({{"Action", "statusBatch"}, {"IDs", ids}})["statuses"].size(), 250u);
  // The 251st entry is malformed and would be skipped, yet the batch is refused: the limit is
  // applied to the list as sent.
  ids.push_back("x");
  EXPECT_EQ(ask({{"Action", "statusBatch"}, {"IDs", ids}}),
            nlohmann::json::parse(R"({"error":"Too many download IDs."})"));
}

// The host does not stop anything itself here: a cancel leaves a marker file beside the record,
// and the reply depends on the record's state and on that marker.
TEST_F(StatusActions, CancelFollowsTheDownloadState) {
  const std::string running = id(1);
  status(running, R"({"state":"running","filesExist":false})");
  auto cancel = [&](const std::string& which) {
    return ask({{"Action", "cancel"}, {"ID", which}});
  };
  const auto ok = nlohmann::json::parse(R"({"ok":true})");
  const auto cannot = nlohmann::json::parse(R"({"error":"This download cannot be canceled."})");

  EXPECT_EQ(cancel(running), ok);
  const std::string marker = state_ + "/" + running + ".cancel";
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(modeOf(marker), 0600u);
  EXPECT_EQ(cancel(running), cannot) << "a second cancel while the marker waits";

  // The marker is still there, but the record now says "cancelled". Asking again for what has
  // already happened is a success.
  status(running, R"({"state":"cancelled","message":"Download canceled.","filesExist":false})");
  EXPECT_EQ(cancel(running), ok);

  status(id(2), done(home_ / "x.mp4"));
  status(id(3), R"({"state":"error","message":"Download failed.","filesExist":false})");
  status(id(4), R"({"state":"running","filesExist":false})", 601);
  // Done, failed, stale and unknown downloads are refused alike.
  for (const auto& which : {id(2), id(3), id(4), id(5)}) EXPECT_EQ(cancel(which), cannot) << which;
  // A refused cancel must not leave a marker behind for an ID without a record.
  EXPECT_FALSE(exists(state_ + "/" + id(5) + ".cancel"));
  // The last one is a valid ID with a space after it: IDs are not trimmed.
  for (const char* bad : {"", "ABC", "00000000000000000000000000000001 "}) {
    EXPECT_EQ(cancel(bad), nlohmann::json::parse(R"({"error":"Invalid download ID."})")) << bad;
  }
}

// A folder is shown selected in its own parent, never opened: opening a
// folder that Finder takes for an application ("Player.app") would run it.
TEST_F(StatusActions, RevealShowsTheFileOrTheFolderWithoutOpeningIt) {
  // The program is fixed when the host is built, so a test run can't switch to the fake; with the
  // real one Finder windows would open.
  if (config::kOpenProgram.find("tests/fakes/open") == std::string_view::npos) {
    GTEST_SKIP() << "this build shows files with the real " << config::kOpenProgram;
  }
  const std::string movies = home_ / "Movies";
  const std::string movie = movies + "/clip.mp4";
  writeText(movie, "video");
  status(id(1), R"({"state":"running","filesExist":false})");
  directory(id(1), movies);
  status(id(2), done(movie));
  directory(id(2), movies);
  // The record names a video that is gone, so the folder is expected to be shown in its place.
  status(id(3), done(movies + "/gone.mp4"));
  directory(id(3), movies);
  status(id(4), R"({"state":"running","filesExist":false})", 601);
  directory(id(4), movies);

  const auto ok = nlohmann::json::parse(R"({"ok":true})");
  const auto failed =
      nlohmann::json::parse(R"({"error":"Could not open the download location in Finder."})");
  auto reveal = [&](const std::string& which) {
    return ask({{"Action", "reveal"}, {"ID", which}});
  };
  EXPECT_EQ(reveal(id(1)), ok);
  EXPECT_EQ(reveal(id(2)), ok);
  EXPECT_EQ(reveal(id(3)), ok);
  EXPECT_EQ(reveal(id(4)), failed) << "a stale download has no directory";
  EXPECT_EQ(reveal(id(5)), failed);
  EXPECT_EQ(reveal("nope"), nlohmann::json::parse(R"({"error":"Invalid download ID."})"));
  const std::string streams = " |stdin=/dev/null|stdout=/dev/null\n";
  // The log has one line for each successful reveal, in order: the folder of the running download,
  // the finished video, and the folder for the deleted one. Refused requests add no line, so they
  // never reached the program.
  EXPECT_EQ(readText(home_ / "fake-open.log"),
            "-R " + movies + streams + "-R " + movie + streams + "-R " + movies + streams);

  // This makes the fake end with status 1, and the host must report that instead of assuming
  // success.
  writeText(home_ / "fake-open.exit", "1");
  EXPECT_EQ(reveal(id(2)), failed);
}

}  // namespace
}  // namespace vornelle::testing
