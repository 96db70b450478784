// The worker's pure pieces: its input limit and the download number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "download/download_start.h"
#include "download/worker_job.h"
#include "protocol/frame.h"
#include "protocol/message.h"
#include "test_files.h"
#include "test_platform.h"

namespace vornelle {
namespace {

// What the worker makes of `input` on its standard input.
Result<WorkerJob> workerReads(const std::string& input) {
  testing::TempDir dir;
  // A file takes input of any size before reading starts; a pipe would block this single thread
  // once its buffer filled.
  testing::writeText(dir / "input", input);
  const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
  auto job = readWorkerJob(fd);
  ::close(fd);
  return job;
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
    Message request;
    ASSERT_TRUE(decodeMessage(c.body, &request).ok());
    const std::string handedOn = encodeWorkerJob({request, "20250301-0123456789"});
    EXPECT_LE(handedOn.size(), kWorkerInputLimit);
    auto read = workerReads(handedOn);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->number, "20250301-0123456789");
    // Encoding the job again compares every field the encoder writes, and the plain bool keeps a
    // failure from printing both huge strings.
    EXPECT_TRUE(encodeWorkerJob(*read) == handedOn);
  }
}

TEST(WorkerInput, RefusesADocumentCutShortByTheLimit) {
  // The blanks and the two braces fill the limit exactly; one more blank puts the closing brace
  // past it.
  EXPECT_TRUE(workerReads(std::string(kWorkerInputLimit - 2, ' ') + "{}").ok());
  EXPECT_FALSE(workerReads(std::string(kWorkerInputLimit - 1, ' ') + "{}").ok());
}

TEST(DownloadNumber, IsTheLocalDateAndTheLastTenDigitsOfTheNanosecondClock) {
  // The date comes apart from the clock, so the results don't depend on the machine's time zone.
  // The ten digits are the last digit of the seconds and nine of padded nanoseconds: 1740787200
  // and 123456789 give 0123456789.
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
    // struct tm counts years from 1900 and months from 0, so March 2025 is 125 and 2.
    date.tm_year = c.year - 1900;
    date.tm_mon = c.month - 1;
    date.tm_mday = c.day;
    EXPECT_EQ(downloadNumber(date, c.now), c.number);
  }
}

}  // namespace
}  // namespace vornelle
