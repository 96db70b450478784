// yt-dlp's standard output: the reader hands over only progress lines, and
// however the lines read, progress stays within 0..100 and is a number.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "files.h"
#include "state_store.h"
#include "worker.h"

namespace {

void checkStatus(const vornelle::downloadStatus& status) {
  FUZZ_CHECK(!std::isnan(status.Progress));
  FUZZ_CHECK(status.Progress >= 0 && status.Progress <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vornelle::downloadStatus status = vornelle::runningStatus();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    FUZZ_CHECK(vornelle::isProgressLine(line) == line.starts_with("VN_PROGRESS "));
    vornelle::applyProgressLine(line, &status);
    checkStatus(status);
    at = end;
  }

  // The real reader thread on a pipe: every line it offers is a progress line.
  int fds[2];
  FUZZ_CHECK(::pipe(fds) == 0);
  vornelle::UniqueFd readEnd(fds[0]);
  vornelle::UniqueFd writeEnd(fds[1]);
  vornelle::progressSlot slot;
  std::thread reader(vornelle::readProgressLines, std::move(readEnd), &slot);
  std::thread writer([&writeEnd, text] {
    (void)vornelle::writeAll(writeEnd.get(), text, "pipe");
    writeEnd.reset();
  });
  vornelle::downloadStatus fromReader = vornelle::runningStatus();
  for (;;) {
    std::string line;
    const auto event =
        slot.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &line);
    if (event == vornelle::progressSlot::Event::closed) break;
    if (event == vornelle::progressSlot::Event::timeout) continue;
    FUZZ_CHECK(vornelle::isProgressLine(line));
    FUZZ_CHECK(text.find(line) != std::string_view::npos);
    vornelle::applyProgressLine(line, &fromReader);
    checkStatus(fromReader);
  }
  writer.join();
  reader.join();
  return 0;
}
