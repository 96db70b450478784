#include "updates/release_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/subprocess.h"
#include "base/termination.h"

namespace vornelle {
namespace {

constexpr int kConnectSeconds = 30;
constexpr size_t kErrorTextLimit = 4096;
constexpr size_t kHeaderLimit = 65536;
constexpr uint64_t kHeaderRecheck = 1 << 20;

// curl's exit statuses that mean a refused certificate or TLS handshake.
bool isCertificateFailure(int code) {
  switch (code) {
    case 35:  // TLS handshake
    case 51:  // peer's certificate or fingerprint
    case 53:  // crypto engine
    case 54:
    case 58:  // local certificate
    case 59:  // cipher
    case 60:  // peer certificate cannot be authenticated
    case 77:  // CA bundle
    case 80:
    case 82:
    case 83:  // issuer check
    case 90:  // pinned key
    case 91:  // certificate status
      return true;
    default:
      return false;
  }
}

// "…returned error: 404" in curl's message, or "".
std::string httpStatusIn(const std::string& errorText) {
  const std::string_view marker = "returned error: ";
  const size_t at = errorText.find(marker);
  if (at == std::string::npos) return "";
  std::string digits;
  for (size_t i = at + marker.size(); i < errorText.size() && digits.size() < 3; ++i) {
    if (errorText[i] < '0' || errorText[i] > '9') break;
    digits += errorText[i];
  }
  return digits;
}

// The size the last response announced, from the header file curl keeps
// writing while it follows redirects; 0 while unknown. Only the display
// relies on it.
uint64_t announcedSize(const std::string& headerFile) {
  auto text = readFile(headerFile, kHeaderLimit);
  if (!text) return 0;
  uint64_t size = 0;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.rfind("HTTP/", 0) == 0) size = 0;  // a new response starts
    if (line.size() > 15) {
      std::string name(line.substr(0, 15));
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (name == "content-length:")
        size = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
  }
  return size;
}

}  // namespace

std::string curlFailure(int code, const std::string& errorText) {
  if (code == 6 || code == 7 || code == 5) return "There is no connection to the release server.";
  if (code == 28) return "The release server did not answer in time.";
  if (isCertificateFailure(code)) return "The release server's certificate was refused.";
  if (code == 1) return "The release server sent us to an address that is not HTTPS.";
  if (code == 47) return "The release server redirected too many times.";
  if (code == 22) {
    const std::string status = httpStatusIn(errorText);
    return status.empty() ? "The release server answered with an HTTP error."
                          : "The release server answered with HTTP error " + status + ".";
  }
  if (code == 18 || code == 56 || code == 92 || code == 16) {
    return "The connection to the release server broke off.";
  }
  if (code == 63) return "The release file is larger than Vornelle accepts.";
  return "The release file could not be fetched (curl exit status " + std::to_string(code) + ").";
}

namespace {

// curl's arguments for one release file: HTTPS only, also after redirects;
// the size cap and the time limits; the headers to a file of their own and
// the body to standard output.
std::vector<std::string> curlArguments(const FetchOptions& options) {
  // --disable first: a ~/.curlrc must not loosen any of the rules below.
  return {"--disable",
          "--silent",
          "--show-error",
          "--fail",
          "--location",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-redirs",
          "10",
          "--connect-timeout",
          std::to_string(kConnectSeconds),
          "--max-time",
          std::to_string(options.totalLimit.count()),
          "--max-filesize",
          std::to_string(options.limit),
          "--dump-header",
          options.headerFile,
          "--output",
          "-",
          "--",
          options.url};
}

// Copies curl's standard output into `output` within the size cap, telling
// the progress, and keeps the start of its standard error in `errorText`,
// until both pipes end. The first failure ends the copy early.
std::optional<Error> copyCurlOutput(ChildProcess* child, const FetchOptions& options, int output,
                                    std::string* errorText) {
  uint64_t received = 0;
  uint64_t total = 0;
  char buffer[65536];
  while (child->stdoutPipe.valid() || child->stderrPipe.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (child->stdoutPipe.valid()) fds[count++] = {child->stdoutPipe.get(), POLLIN, 0};
    if (child->stderrPipe.valid()) fds[count++] = {child->stderrPipe.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", "curl", errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOutput = fds[i].fd == child->stdoutPipe.get();
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (isOutput ? child->stdoutPipe : child->stderrPipe).reset();
        continue;
      }
      const std::string_view piece(buffer, static_cast<size_t>(n));
      if (!isOutput) {
        if (errorText->size() < kErrorTextLimit) errorText->append(piece);
        continue;
      }
      if (total == 0 && received % kHeaderRecheck < piece.size()) {
        total = announcedSize(options.headerFile);
      }
      received += piece.size();
      if (received > options.limit) {
        return Error("The release file is larger than Vornelle accepts.");
      }
      if (auto written = writeAll(output, piece, options.target); !written) {
        return written.error().isNoSpace() ? Error(kNoSpaceForUpdate) : written.error();
      }
      if (options.progress) options.progress(received, total);
    }
  }
  return std::nullopt;
}

}  // namespace

Status fetchFile(const FetchOptions& options) {
  auto output = openFile(options.target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!output) return output.error();
  Cleanup removeTarget([&] { ::unlink(options.target.c_str()); });

  ProcessOptions process;
  process.program = kCurlProgram;
  process.args = curlArguments(options);
  process.pipeStdout = true;
  process.pipeStderr = true;
  process.newProcessGroup = true;
  // A signal that ends us kills curl's group with us, also one that comes
  // while curl starts (it waits for the registration).
  HoldTermination hold;
  auto started = startProcess(process);
  if (!started) return Error("curl could not be started.");
  ChildProcess& child = *started;
  setTerminationGroup(child.pid);
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  hold.release();
  if (terminationRequested()) child.killGroup();
  Cleanup removeHeaders([&] { ::unlink(options.headerFile.c_str()); });

  std::string errorText;
  const std::optional<Error> failure = copyCurlOutput(&child, options, output->get(), &errorText);
  if (failure) child.killGroup();
  auto ended = child.wait();
  if (failure) return *failure;
  if (!ended) return ended.error();
  if (!ended->success()) {
    return Error(ended->exited ? curlFailure(ended->code, errorText)
                               : "curl was stopped by a signal.");
  }
  int err = ::fsync(output->get()) == 0 ? 0 : errno;
  if (err == 0) err = output->close();
  if (err != 0) {
    const Error failed = systemError("write", options.target, err);
    return failed.isNoSpace() ? Error(kNoSpaceForUpdate) : failed;
  }
  removeTarget.dismiss();
  return okStatus();
}

}  // namespace vornelle
