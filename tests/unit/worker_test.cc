// The worker's pure pieces: progress lines, the one-slot queue and its
// reader, the first-document cut, its input limit, and the download number.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "download_start.h"
#include "message.h"
#include "test_files.h"
#include "test_platform.h"
#include "worker.h"

namespace vornelle {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ProgressLine, RecognisesOnlyTheMarkerWithItsSpace) {
  struct Case {
    std::string_view line;
    bool progress;
  } cases[] = {
      {"VN_PROGRESS 1 2 3\n", true},
      {"VN_PROGRESS ", true},
      {"VN_PROGRESS\n", false},
      {"VN_PROGRESS", false},
      {"vn_progress 1 2 3\n", false},
      {" VN_PROGRESS 1 2 3\n", false},
      {"[download] Destination: video.mp4\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProgressLine(c.line), c.progress) << c.line;
}

TEST(ProgressLine, UpdatesCountsAndProgressByTheFieldRules) {
  struct Case {
    const char* name;
    std::string_view line;
    int64_t downloaded, total;
    double progress;
  } cases[] = {
      {"plain half", "VN_PROGRESS 500 1000 NA\n", 500, 1000, 50},
      {"estimate used when total is NA", "VN_PROGRESS 250 NA 1000\n", 250, 1000, 25},
      {"estimate used when total is 0", "VN_PROGRESS 250 0 500\n", 250, 500, 50},
      {"neither known keeps progress", "VN_PROGRESS 700 NA NA\n", 700, 0, 7},
      {"more than the total caps at 100", "VN_PROGRESS 3000 1000 NA\n", 3000, 1000, 100},
      {"fraction reads as 0", "VN_PROGRESS 12.5 1000 NA\n", 0, 1000, 0},
      {"signs are decimal integers", "VN_PROGRESS +10 +40 NA\n", 10, 40, 25},
      {"runs of white space and CR", "VN_PROGRESS \t 1   4\tNA\r\n", 1, 4, 25},
      {"beyond the range saturates", "VN_PROGRESS 99999999999999999999 NA -99999999999999999999\n",
       kMax, kMin, 7},
      {"exact limits are kept, a negative share reads as 0",
       "VN_PROGRESS -9223372036854775808 9223372036854775807 NA\n", kMin, kMax, 0},
      {"digits then junk read as 0", "VN_PROGRESS 99999999999999999999x 10 NA\n", 0, 10, 0},
      {"a lone sign reads as 0", "VN_PROGRESS - 10 NA\n", 0, 10, 0},
  };
  for (const auto& c : cases) {
    downloadStatus status = runningStatus();
    status.Progress = 7;
    applyProgressLine(c.line, &status);
    EXPECT_EQ(status.DownloadedBytes, c.downloaded) << c.name;
    EXPECT_EQ(status.TotalBytes, c.total) << c.name;
    EXPECT_DOUBLE_EQ(status.Progress, c.progress) << c.name;
  }
}

TEST(ProgressLine, LinesWithoutExactlyFourFieldsChangeNothing) {
  for (std::string_view line : {"VN_PROGRESS 1 2\n", "VN_PROGRESS 1 2 3 4\n", "VN_PROGRESS\n", ""}) {
    downloadStatus status = runningStatus();
    status.DownloadedBytes = 5;
    status.TotalBytes = 10;
    status.Progress = 50;
    applyProgressLine(line, &status);
    EXPECT_EQ(status.DownloadedBytes, 5) << line;
    EXPECT_EQ(status.TotalBytes, 10) << line;
    EXPECT_EQ(status.Progress, 50) << line;
  }
}

TEST(ProgressLine, ProductIsFormedBeforeTheDivisionInDoublePrecision) {
  downloadStatus status = runningStatus();
  applyProgressLine("VN_PROGRESS 1 3 NA\n", &status);
  EXPECT_DOUBLE_EQ(status.Progress, 100.0 / 3.0);
  // A count near the 64-bit limit must not overflow: the product is a double.
  applyProgressLine("VN_PROGRESS 9223372036854775807 9223372036854775807 NA\n", &status);
  EXPECT_EQ(status.Progress, 100);
}

TEST(ProgressSlot, HoldsOneLineDropsTheRestAndDeliversItBeforeClosing) {
  progressSlot slot;
  EXPECT_TRUE(slot.offer("first"));
  EXPECT_FALSE(slot.offer("second")) << "a taken slot must drop, not queue";
  slot.close();
  EXPECT_FALSE(slot.offer("after close"));
  std::string line;
  const auto soon = std::chrono::steady_clock::now();
  EXPECT_EQ(slot.waitUntil(soon, &line), progressSlot::Event::line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(slot.waitUntil(soon, &line), progressSlot::Event::closed);
}

TEST(ProgressSlot, WaitEndsAtItsTimeWhenNothingComes) {
  progressSlot slot;
  std::string line;
  EXPECT_EQ(slot.waitUntil(std::chrono::steady_clock::now(), &line),
            progressSlot::Event::timeout);
  EXPECT_TRUE(slot.offer("x")) << "a slot emptied by its reader takes the next line";
}

// Runs the reader over a real pipe fed with `output`, and returns what
// the slot held once the reader had finished.
std::vector<std::string> readAll(const std::string& output) {
  int fds[2];
  EXPECT_EQ(testing::openPipe(fds), 0);
  progressSlot slot;
  std::thread reader(readProgressLines, UniqueFd(fds[0]), &slot);
  size_t written = 0;
  while (written < output.size()) {
    ssize_t n = ::write(fds[1], output.data() + written, output.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  reader.join();
  std::vector<std::string> lines;
  std::string line;
  while (slot.waitUntil(std::chrono::steady_clock::now(), &line) == progressSlot::Event::line) {
    lines.push_back(line);
  }
  return lines;
}

TEST(ProgressReader, OffersTheFirstProgressLineAndDropsLinesWhileTheSlotIsTaken) {
  EXPECT_EQ(readAll("[info] x\nVN_PROGRESS 1 2 3\nVN_PROGRESS 2 2 3\nVN_PROGRESS 3 2 3\n"),
            std::vector<std::string>{"VN_PROGRESS 1 2 3\n"});
}

TEST(ProgressReader, FindsProgressLinesAcrossBufferBoundaries) {
  const std::string longTail(10000, '9');
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> offered;
  } cases[] = {
      {"a line far longer than the buffer is offered whole",
       std::string(5000, 'x') + "\nVN_PROGRESS 1 " + longTail + " NA\n",
       {"VN_PROGRESS 1 " + longTail + " NA\n"}},
      {"a last line without its line end counts", "noise\nVN_PROGRESS 4 8 NA",
       {"VN_PROGRESS 4 8 NA"}},
      {"the marker must start the line", "  VN_PROGRESS 1 2 3\nxVN_PROGRESS 1 2 3\n", {}},
      {"a marker without its space is no progress line", "VN_PROGRESS\nVN_PROGRESS", {}},
      {"the marker split by the buffer edge", std::string(4090, 'a') + "\nVN_PROGRESS 5 6 7\n",
       {"VN_PROGRESS 5 6 7\n"}},
      {"no output at all", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.output), c.offered) << c.name;
}

TEST(FirstJsonValue, EndsAfterTheFirstDocument) {
  struct Case {
    std::string_view text;
    size_t end;
  } cases[] = {
      {R"({"a":1}{"b":2})", 7},
      {R"(  {"a":"}{\"}"} trailing)", 15},
      {R"([1,[2,{"x":"]"}]] [)", 17},
      {R"({"a":{"b":[1,2]}})", 17},
      {"\"text\\\"\" more", 8},
      {"null {}", 4},
      {"12345\n", 5},
      {R"({"cut":"sho)", 11},
      {R"({"open":{)", 9},
      {"", 0},
      {"  \n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(firstJsonValueEnd(c.text), c.end) << c.text;
}

// What the worker makes of `input` on its standard input.
Result<message> workerReads(const std::string& input) {
  testing::TempDir dir;
  testing::writeText(dir / "input", input);
  const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
  auto request = readWorkerRequest(fd);
  ::close(fd);
  return request;
}

// A request body of exactly the largest frame the host accepts: `head`,
// then `unit` as often as it fits, blanks, then `tail`.
std::string largestFrame(const std::string& head, const std::string& unit,
                         const std::string& tail) {
  std::string body = head;
  while (body.size() + unit.size() + tail.size() <= kMaxFrame) body += unit;
  body.append(kMaxFrame - body.size() - tail.size(), ' ');
  return body + tail;
}

TEST(WorkerInput, TakesEveryRequestTheHostTakesAsTheHostHandsItOn) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a title of escaped characters",
       largestFrame(R"({"Action":"download","Title":")", "&", "\"}")},
      {"empty cookies, written out with every field",
       largestFrame(R"({"Action":"download","EdgeSiteCookies":[{})", ",{}", "]}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.body.size(), kMaxFrame);
    message request;
    ASSERT_TRUE(decodeMessage(c.body, &request).ok());
    const std::string handedOn = encodeMessage(request);
    EXPECT_LE(handedOn.size(), kWorkerInputLimit);
    auto read = workerReads(handedOn);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_TRUE(encodeMessage(*read) == handedOn);
  }
}

TEST(WorkerInput, RefusesADocumentCutShortByTheLimit) {
  EXPECT_TRUE(workerReads(std::string(kWorkerInputLimit - 2, ' ') + "{}").ok());
  EXPECT_FALSE(workerReads(std::string(kWorkerInputLimit - 1, ' ') + "{}").ok());
}

TEST(DownloadNumber, IsTheLocalDateAndTheLastTenDigitsOfTheNanosecondClock) {
  struct Case {
    int year, month, day;
    struct timespec now;
    const char* number;
  } cases[] = {
      {2025, 3, 1, {1740787200, 123456789}, "20250301-0123456789"},
      {2024, 12, 31, {1735689599, 999999999}, "20241231-9999999999"},
      {1999, 1, 9, {0, 0}, "19990109-0000000000"},
      {2030, 7, 4, {20, 5}, "20300704-0000000005"},
  };
  for (const auto& c : cases) {
    struct tm date = {};
    date.tm_year = c.year - 1900;
    date.tm_mon = c.month - 1;
    date.tm_mday = c.day;
    EXPECT_EQ(downloadNumber(date, c.now), c.number);
  }
}

}  // namespace
}  // namespace vornelle
