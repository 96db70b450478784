// The end of a program's output within a fixed size.
#include "base/output_tail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vornelle {
namespace {

TEST(OutputTail, KeepsTheLastWholeLinesWithinItsLimit) {
  OutputTail tail(20);
  tail.append("first line\nsecond\n");
  EXPECT_FALSE(tail.dropped());
  EXPECT_EQ(tail.text(), "first line\nsecond\n");
  tail.append("third line\nlast\n");
  EXPECT_TRUE(tail.dropped());
  EXPECT_EQ(tail.text(), "third line\nlast\n") << "from the first whole line of the last 20 bytes";
  for (int i = 0; i < 10000; ++i) tail.append("0123456789\n");
  EXPECT_EQ(tail.text(), "0123456789\n");
  OutputTail oneLine(8);
  oneLine.append(std::string(100, 'x'));
  EXPECT_EQ(oneLine.text(), std::string(8, 'x')) << "a line longer than the limit stays cut";
  OutputTail all(0);
  all.append(std::string(100000, 'y'));
  EXPECT_EQ(all.text().size(), 100000u);
}

// A writer that says far more than the limit never waits for the reader:
// the reader drains the pipe and keeps only the end.
TEST(OutputTail, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OutputTail tail(1024);
  std::thread reader(readOutputTail, UniqueFd(fds[0]), &tail, -1);
  {
    UniqueFd writer(fds[1]);
    const std::string line(99, 'z');
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(writeAll(writer.get(), line + "\n", "pipe").ok());
    }
    ASSERT_TRUE(writeAll(writer.get(), "ERROR: the end\n", "pipe").ok());
  }
  reader.join();
  const std::string text = tail.text();
  EXPECT_LE(text.size(), 1024u);
  EXPECT_EQ(text.rfind("ERROR: the end\n"), text.size() - 15);
  EXPECT_EQ(text.front(), 'z') << "it starts at a line's start";
}

}  // namespace
}  // namespace vornelle
