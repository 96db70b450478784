// `vornelle-client list`: every download in the state folder, most recently
// changed first, read as the extension's polling reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>

#include "client_harness.h"
#include "download/download_log.h"

namespace vornelle::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text list shows only the first eight characters of an ID, so these differ from the first
// character on: a row that starts with 33333333 can only be kRunning's.
const std::string kDone = "11111111111111111111111111111111";
const std::string kError = "22222222222222222222222222222222";
const std::string kRunning = "33333333333333333333333333333333";
const std::string kStale = "44444444444444444444444444444444";
const std::string kCancelled = "55555555555555555555555555555555";

// Builds the state folder by writing its files directly, so no worker or download runs: add() puts
// down a record of a chosen age, list() runs the real client on it.
class Downloads {
 public:
  // Creates the save folder alone. The state folder is left to add(), so a test that adds nothing
  // runs the client without one.
  Downloads() { makeDirs(home.save); }

  // A status file last changed `age` seconds ago.
  void add(const std::string& id, const std::string& status, time_t age) const {
    makeDirs(home.state);
    // The save folder is kept beside the status; the list gives it back as the entry's
    // "directory".
    writeText(home.state + "/" + id + ".directory", home.save, 0600);
    const std::string path = home.state + "/" + id + ".status";
    writeText(path, status, 0600);
    // The times are set after the write, which would otherwise leave the file's age at zero. That
    // age decides the order of the list, the "ago" column and the stale rule.
    const time_t when = std::time(nullptr) - age;
    const timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
  }

  HostRun list(bool json) const {
    std::vector<std::string> args = {"list"};
    if (json) args.push_back("--json");
    return runClient(home.home.path(), args, "/usr/bin:/bin");
  }

  TestHome home;
};

// The records are added out of order: their ages of 7200, 300, 1, 601 and 90000 seconds must come
// back as 1, 300, 601, 7200, 90000.
TEST(List, EveryDownloadNewestFirstWithTheStaleRule) {
  Downloads d;
  // A real file of 2500 bytes, the same as the record's totalBytes, so that filesExist is true and
  // the text row reads 2.5 kB, counted in thousands.
  const std::string video = d.home.save + "/Clip_20250301-0000000001.mp4";
  writeText(video, std::string(2500, 'v'));
  d.add(kDone, R"({"state":"done","files":[")" + video + R"("],"totalBytes":2500,"progress":100})",
        7200);
  d.add(kError, R"({"state":"error","message":"Download failed."})", 300);
  d.add(kRunning,
        R"({"state":"running","downloadedBytes":1500000,"totalBytes":6000000,"progress":25})", 1);
  // Not rewritten for more than 600 seconds: its worker is gone.
  d.add(kStale, R"({"state":"running","downloadedBytes":10,"progress":3})", 601);
  d.add(kCancelled, R"({"state":"cancelled","message":"Download canceled."})", 90000);
  // Neither this file nor the lock below may become an entry: one has no ID for a name, the other
  // is no status file.
  writeText(d.home.state + "/not-an-id.status", R"({"state":"done"})");
  writeText(d.home.state + "/" + kError + ".lock", "");

  HostRun run = d.list(true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json all = jsonOutput(run);
  // Output that is no JSON arrives as a discarded value, not an exception, so the test must stop
  // here before it indexes the entries.
  ASSERT_TRUE(all.is_array()) << run.out;
  std::vector<std::string> order;
  for (const auto& entry : all) order.push_back(entry["id"]);
  EXPECT_THAT(order, ElementsAre(kRunning, kError, kStale, kDone, kCancelled));

  EXPECT_EQ(all[0]["state"], "running");
  EXPECT_EQ(all[0]["progress"], 25);
  EXPECT_EQ(all[0]["downloadedBytes"], 1500000);
  EXPECT_EQ(all[1]["message"], "Download failed.");
  // The file itself still says "running" with progress 3; the client replaces both when it reads a
  // record this old.
  EXPECT_EQ(all[2]["state"], "error");
  EXPECT_EQ(all[2]["message"], "The download worker stopped responding.");
  EXPECT_EQ(all[2]["progress"], 0);  // the stale record carries nothing else
  EXPECT_EQ(all[3]["file"], video);
  EXPECT_EQ(all[3]["filesExist"], true);
  EXPECT_EQ(all[3]["totalBytes"], 2500);
  EXPECT_EQ(all[3]["directory"], d.home.save);
  // The age keeps growing while the test runs, so it has an exact lower bound and 600 seconds of
  // slack above.
  EXPECT_GE(all[3]["secondsAgo"].get<int64_t>(), 7200);
  EXPECT_LT(all[3]["secondsAgo"].get<int64_t>(), 7200 + 600);

  HostRun text = d.list(false);
  ASSERT_EQ(text.exitCode, 0);
  const auto shown = lines(text.out);
  // A heading and five rows; the indexes below rely on this count.
  ASSERT_EQ(shown.size(), 6u) << text.out;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix check.
  EXPECT_EQ(shown[0].rfind("ID ", 0), 0u);
  EXPECT_EQ(shown[1].rfind("33333333  running     25.0%  1.5 MB of 6.0 MB", 0), 0u) << shown[1];
  EXPECT_THAT(shown[2], HasSubstr("5 min ago   Download failed."));
  EXPECT_THAT(shown[3], HasSubstr("The download worker stopped responding."));
  EXPECT_EQ(shown[4].rfind("11111111  done       100.0%  2.5 kB", 0), 0u) << shown[4];
  EXPECT_THAT(shown[4], HasSubstr("2 h ago     " + video));
  // 90000 seconds are 25 hours, shown in whole days.
  EXPECT_THAT(shown[5], HasSubstr("1 d ago     Download canceled."));
}

// The unreadable record is the newer one, 5 seconds against 10, so it takes the first row. Broken
// JSON costs that row its details, not the whole list.
TEST(List, AFileThatIsGoneAndAnUnreadableStatus) {
  Downloads d;
  d.add(kDone, R"({"state":"done","files":["/nowhere/clip.mp4"],"totalBytes":9})", 10);
  d.add(kError, "{not json", 5);
  HostRun run = d.list(false);
  const auto shown = lines(run.out);
  ASSERT_EQ(shown.size(), 3u) << run.out;
  EXPECT_THAT(shown[1], HasSubstr("Download task was not found."));
  EXPECT_THAT(shown[2], HasSubstr("/nowhere/clip.mp4  (no longer there)"));
}

// What the worker did to make a video play is shown beside it, by list and
// by log (which has no yt-dlp lines for a finished download).
TEST(List, AConvertedDownloadSaysWhatWasDone) {
  Downloads d;
  const std::string said = "The sound was converted to AAC so that QuickTime plays it.";
  d.add(kDone,
        R"({"state":"done","files":["/nowhere/clip.mp4"],"totalBytes":9,"message":")" + said +
            R"("})",
        10);
  EXPECT_THAT(d.list(false).out, HasSubstr("/nowhere/clip.mp4  (no longer there)  " + said));
  // A finished download has no log to print, so the command fails, yet its error output still
  // carries the worker's message.
  HostRun log = runClient(d.home.home.path(), {"log", kDone}, "/usr/bin:/bin");
  EXPECT_EQ(log.exitCode, 1);
  EXPECT_THAT(log.err, HasSubstr(said));
}

// `log` finds a failed download by its ID, the start of it that the list
// shows, or its number, and prints what yt-dlp said; the list points to it.
TEST(List, LogFindsAFailedDownloadByItsIdItsStartOrItsNumber) {
  Downloads d;
  // Shares exactly eight characters with kError: "22222222" matches both downloads, while one more
  // 2 matches kError alone.
  const std::string other = "22222222ffffffffffffffffffffffff";
  const std::string reason = "The site has nothing at this address (HTTP 404 Not Found).";
  d.add(kDone, R"({"state":"done","files":["/nowhere/clip.mp4"],"totalBytes":9})", 10);
  d.add(kError, R"({"state":"error","message":")" + reason + R"("})", 20);
  d.add(other, R"({"state":"error","message":"Download failed."})", 30);
  // Only kError gets a log. The page address is passed with a query, which the kept text must
  // lack.
  ASSERT_TRUE(keepDownloadLog(d.home.state,
                              {kError, "20250301-0000000002", "https://site.example/v?t=1", reason},
                              "ERROR: [generic] v: HTTP Error 404: Not Found\n", {})
                  .ok());
  const std::string log = readText(d.home.state + "/" + kError + ".log");
  EXPECT_EQ(log,
            "Vornelle download " + kError +
                "\nnumber: 20250301-0000000002\npage: "
                "https://site.example/v\nreason: " +
                reason +
                "\n--- yt-dlp's last lines ---\nERROR: [generic] v: HTTP Error 404: Not Found\n");
  // An empty `err` checks nothing, as every string contains the empty one; for the successful
  // cases the exit code and exact output count.
  const struct {
    std::string which;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {kError, 0, log, ""},
      {"222222222", 0, log, ""},
      {"20250301-0000000002", 0, log, ""},
      {"22222222", 1, "", "22222222 matches 2 downloads; give more of the ID."},
      {"1111", 1, "", "kept no yt-dlp lines"},
      {"20250301-9999999999", 1, "", "No download in " + d.home.state + " matches"},
      {"zz", 1, "", "is neither a download ID"},
  };
  for (const auto& c : cases) {
    HostRun run = runClient(d.home.home.path(), {"log", c.which}, "/usr/bin:/bin");
    EXPECT_EQ(run.exitCode, c.exitCode) << c.which;
    EXPECT_EQ(run.out, c.out) << c.which;
    EXPECT_THAT(run.err, HasSubstr(c.err)) << c.which;
  }

  HostRun text = d.list(false);
  // Its age is 20 s and counting: the runs above take their time.
  EXPECT_THAT(text.out, HasSubstr(" s ago    " + reason));
  EXPECT_THAT(text.out,
              HasSubstr("\nWhat yt-dlp said about a failed download: vornelle-client log ID\n"));
  const nlohmann::json all = jsonOutput(d.list(true));
  ASSERT_TRUE(all.is_array());
  // The right-hand comparison yields a boolean, so "log" must be true for kError and false for the
  // other two.
  for (const auto& entry : all) EXPECT_EQ(entry["log"], entry["id"] == kError) << entry.dump();
}

TEST(List, NoDownloads) {
  Downloads d;
  HostRun text = d.list(false);  // no state folder at all
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, "No downloads in " + d.home.state + "\n");
  HostRun json = d.list(true);
  EXPECT_EQ(json.exitCode, 0);
  // No downloads is a success with an empty array, so a reader of the JSON needs no special case.
  EXPECT_EQ(jsonOutput(json), nlohmann::json::array());
}

}  // namespace
}  // namespace vornelle::testing
