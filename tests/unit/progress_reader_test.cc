// The hand-over of yt-dlp's progress lines: the bounded queue and the
// reader that fills it from a real pipe.
#include "download/progress_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_platform.h"

namespace vornelle {
namespace {

// Checks a bounded queue of text lines by itself, then the reader that fills such a queue from a
// pipe. The queue tests run in a single thread and wait with a deadline of the current moment, so
// a wait that finds nothing comes back at once. The reader tests go through readAll, which writes
// the sample output while a reader thread runs, closes the pipe, joins the thread and then drains
// the queue. What is drained is therefore complete, in the order it was offered.
TEST(ProgressQueue, KeepsLinesInOrderDropsWhenFullAndDeliversThemBeforeClosing) {
  ProgressQueue queue;
  for (size_t i = 0; i < ProgressQueue::kQueueLines; ++i) {
    EXPECT_TRUE(queue.offer("line " + std::to_string(i)));
  }
  EXPECT_FALSE(queue.offer("one too many")) << "a full queue must drop, not grow";
  queue.close();
  EXPECT_FALSE(queue.offer("after close"));
  std::string line;
  // This one moment serves all the waits below and has passed by the time they run: a queued line
  // must come back ahead of a timeout, and the closed event must wait until the lines are gone.
  const auto soon = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ProgressQueue::kQueueLines; ++i) {
    ASSERT_EQ(queue.waitUntil(soon, &line), ProgressQueue::Event::line);
    EXPECT_EQ(line, "line " + std::to_string(i));
  }
  EXPECT_EQ(queue.waitUntil(soon, &line), ProgressQueue::Event::closed);
}

TEST(ProgressQueue, DropsALineThatWouldExceedItsBytes) {
  ProgressQueue queue;
  // One byte of room is left. "xx" would bring the total to kQueueBytes + 1 and is dropped, while
  // "x" lands exactly on the limit and fits, so a dropped line takes up no room.
  EXPECT_TRUE(queue.offer(std::string(ProgressQueue::kQueueBytes - 1, 'x')));
  EXPECT_FALSE(queue.offer("xx"));
  EXPECT_TRUE(queue.offer("x"));
  std::string line;
  EXPECT_EQ(queue.waitUntil(std::chrono::steady_clock::now(), &line), ProgressQueue::Event::line);
  EXPECT_TRUE(queue.offer("xx")) << "taking a line frees its bytes";
}

TEST(ProgressQueue, WaitEndsAtItsTimeWhenNothingComes) {
  ProgressQueue queue;
  std::string line;
  EXPECT_EQ(queue.waitUntil(std::chrono::steady_clock::now(), &line),
            ProgressQueue::Event::timeout);
  EXPECT_TRUE(queue.offer("x")) << "a queue emptied by its reader takes the next line";
}

// Runs the reader over a real pipe fed with `output`, and returns what
// the queue held once the reader had finished.
std::vector<std::string> readAll(const std::string& output) {
  int fds[2];
  EXPECT_EQ(testing::openPipe(fds), 0);
  ProgressQueue queue;
  std::thread reader(readProgressLines, UniqueFd(fds[0]), &queue, -1);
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
  while (queue.waitUntil(std::chrono::steady_clock::now(), &line) == ProgressQueue::Event::line) {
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
  // Long enough that a line holding it cannot fit in one read of a few thousand bytes. In the
  // split-marker case, 4090 letters and a line end put the marker at offset 4091, so an edge at
  // 4096 falls after "VN_PR".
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

}  // namespace
}  // namespace vornelle
