// The worker's pure pieces: the queue of progress lines and its reader,
// the first-document cut, its input limit, and the download number.
#include "worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "download_start.h"
#include "message.h"
#include "test_files.h"
#include "test_platform.h"

namespace vornelle {
namespace {

TEST(ProgressQueue, KeepsLinesInOrderDropsWhenFullAndDeliversThemBeforeClosing) {
  progressQueue queue;
  for (size_t i = 0; i < progressQueue::kQueueLines; ++i) {
    EXPECT_TRUE(queue.offer("line " + std::to_string(i)));
  }
  EXPECT_FALSE(queue.offer("one too many")) << "a full queue must drop, not grow";
  queue.close();
  EXPECT_FALSE(queue.offer("after close"));
  std::string line;
  const auto soon = std::chrono::steady_clock::now();
  for (size_t i = 0; i < progressQueue::kQueueLines; ++i) {
    ASSERT_EQ(queue.waitUntil(soon, &line), progressQueue::Event::line);
    EXPECT_EQ(line, "line " + std::to_string(i));
  }
  EXPECT_EQ(queue.waitUntil(soon, &line), progressQueue::Event::closed);
}

TEST(ProgressQueue, DropsALineThatWouldExceedItsBytes) {
  progressQueue queue;
  EXPECT_TRUE(queue.offer(std::string(progressQueue::kQueueBytes - 1, 'x')));
  EXPECT_FALSE(queue.offer("xx"));
  EXPECT_TRUE(queue.offer("x"));
  std::string line;
  EXPECT_EQ(queue.waitUntil(std::chrono::steady_clock::now(), &line), progressQueue::Event::line);
  EXPECT_TRUE(queue.offer("xx")) << "taking a line frees its bytes";
}

TEST(ProgressQueue, WaitEndsAtItsTimeWhenNothingComes) {
  progressQueue queue;
  std::string line;
  EXPECT_EQ(queue.waitUntil(std::chrono::steady_clock::now(), &line),
            progressQueue::Event::timeout);
  EXPECT_TRUE(queue.offer("x")) << "a queue emptied by its reader takes the next line";
}

// Runs the reader over a real pipe fed with `output`, and returns what
// the queue held once the reader had finished.
std::vector<std::string> readAll(const std::string& output) {
  int fds[2];
  EXPECT_EQ(testing::openPipe(fds), 0);
  progressQueue queue;
  std::thread reader(readProgressLines, UniqueFd(fds[0]), &queue);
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
  while (queue.waitUntil(std::chrono::steady_clock::now(), &line) == progressQueue::Event::line) {
    lines.push_back(line);
  }
  return lines;
}

TEST(ProgressReader, OffersEveryProgressLineInOrder) {
  EXPECT_EQ(
      readAll("[info] x\nVN_PROGRESS dl 1 2 3\nVN_PROGRESS dl 2 2 3\n[x]\nVN_PROGRESS post x\n"),
      (std::vector<std::string>{"VN_PROGRESS dl 1 2 3\n", "VN_PROGRESS dl 2 2 3\n",
                                "VN_PROGRESS post x\n"}));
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
      {"a last line without its line end counts",
       "noise\nVN_PROGRESS 4 8 NA",
       {"VN_PROGRESS 4 8 NA"}},
      {"the marker must start the line", "  VN_PROGRESS 1 2 3\nxVN_PROGRESS 1 2 3\n", {}},
      {"a marker without its space is no progress line", "VN_PROGRESS\nVN_PROGRESS", {}},
      {"the marker split by the buffer edge",
       std::string(4090, 'a') + "\nVN_PROGRESS 5 6 7\n",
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
