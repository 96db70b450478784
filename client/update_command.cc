/*
 * Runs the host as a child process and shows its standard output line by line, according to the
 * word each line starts with. Steps and progress go through ProgressLine to standard error, while
 * the latest "say" sentence is held back and printed on standard output after the child has ended.
 * Lines that start otherwise are ignored. The child's exit code becomes the command's own.
 */
#include "update_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/subprocess.h"

namespace vornelle {
namespace {

constexpr int kBarWidth = 30;

std::string megabytes(unsigned long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Draws "progress <received> <total>" as one line that redraws itself on a
// terminal; elsewhere only the step lines are shown.
class ProgressLine {
 public:
  ProgressLine() : tty_(::isatty(STDERR_FILENO) != 0) {}
  void step(std::string_view text) {
    // Ends a drawn bar first; otherwise the step's text would land on the bar's line.
    finish();
    std::fprintf(stderr, "%.*s…\n", static_cast<int>(text.size()), text.data());
  }
  void progress(std::string_view numbers) {
    if (!tty_) return;
    const std::string text(numbers);
    char* end = nullptr;
    // `end` is left just after the first number, where the second call goes on. If the total is
    // missing it parses as 0, and the plain byte count is shown.
    const unsigned long long received = std::strtoull(text.c_str(), &end, 10);
    const unsigned long long total = std::strtoull(end, nullptr, 10);
    if (total > 0) {
      const double percent = 100.0 * static_cast<double>(received) / static_cast<double>(total);
      // Adding 0.5 rounds to the nearest cell: 45% of 30 is 13.5, so 14 are filled. The clamp
      // matters when more arrives than announced, since a negative dot count would turn into a
      // huge size_t.
      int filled = static_cast<int>(percent / 100.0 * kBarWidth + 0.5);
      if (filled > kBarWidth) filled = kBarWidth;
      std::fprintf(stderr, "\r[%s%s] %5.1f%% %s of %s",
                   std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(), percent,
                   megabytes(received).c_str(), megabytes(total).c_str());
    } else {
      std::fprintf(stderr, "\r%s", megabytes(received).c_str());
    }
    drawn_ = true;
  }
  void finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool tty_;
  bool drawn_ = false;
};

}  // namespace

int runUpdateCommand(const std::string& host, UpdateRequest request) {
  if (::access(host.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "vornelle-client: cannot run the host %s (pass --host PATH)\n",
                 host.c_str());
    return 1;
  }
  ProcessOptions options;
  options.program = host;
  options.args = {"update-tools", "--progress"};
  if (request == UpdateRequest::check) options.args.push_back("--check");
  if (request == UpdateRequest::rollback) options.args.push_back("--rollback");
  options.pipeStdout = true;
  auto started = startProcess(options);
  if (!started) {
    std::fprintf(stderr, "vornelle-client: %s\n", started.error().text().c_str());
    return 1;
  }
  ProgressLine shown;
  std::string pending;
  std::string sentence;
  auto handle = [&](std::string_view line) {
    if (line.rfind("step ", 0) == 0) shown.step(line.substr(5));
    if (line.rfind("progress ", 0) == 0) shown.progress(line.substr(9));
    if (line.rfind("say ", 0) == 0) sentence = std::string(line.substr(4));
  };
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(started->stdoutPipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // A read can stop in the middle of a line; the rest stays in `pending` until its newline
    // comes. The view given to `handle` points into `pending` and dies with the erase, so whatever
    // is kept must be copied.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      handle(std::string_view(pending).substr(0, end));
    }
  }
  shown.finish();
  // Waiting comes after the pipe has been read to its end: a child blocked on a full pipe would
  // not exit.
  auto ended = started->wait();
  if (!sentence.empty()) std::printf("%s\n", sentence.c_str());
  if (!ended || !ended->exited) return 1;
  return ended->code;
}

}  // namespace vornelle
