#include "download/download_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/files.h"
#include "base/text.h"
#include "state/download_status.h"

namespace vornelle {
namespace {

// The tail of ffmpeg's progress file that holds its latest block (about 300
// bytes a block), however long the re-encode has been writing it.
constexpr size_t kEncodeTail = 2048;
constexpr std::string_view kEncodedKey = "out_time_us=";
constexpr size_t kMaxStreams = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits, sticking to the limit beyond it.
uint64_t saturatingDigits(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

// A positive decimal number as yt-dlp prints a duration in seconds ("20",
// "20.5") or a bit rate, times a million; 0 when unknown.
int64_t decimalMicros(std::string_view text) {
  const size_t dot = text.find('.');
  const int64_t seconds = progressNumber(text);
  if (seconds <= 0 || seconds > std::numeric_limits<int64_t>::max() / 1000000 - 1) return 0;
  int64_t micros = seconds * 1000000;
  if (dot != std::string_view::npos) {
    int64_t scale = 100000;
    for (size_t i = dot + 1; i < text.size() && scale > 0 && isDigit(text[i]); ++i) {
      micros += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return micros;
}

}  // namespace

std::vector<std::string> progressArguments() {
  return {"--newline", "--progress",
          // Printed once before the download: which formats, in the order they
          // are fetched, and their bit rates, which weigh them.
          "--print", "before_dl:VN_PROGRESS formats %(format_id)s %(requested_formats.:.tbr)s",
          "--progress-template",
          "download:VN_PROGRESS dl %(progress.downloaded_bytes)s %(progress.total_bytes)s "
          "%(progress.total_bytes_estimate)s %(info.duration)s %(info.format_id)s",
          // The closing field keeps the name apart from whatever yt-dlp
          // 2023.03.04 writes right after it on the same line.
          "--progress-template",
          "postprocess:VN_PROGRESS post %(progress.status)s %(progress.postprocessor)s ."};
}

bool isProgressLine(std::string_view line) { return line.starts_with(kProgressMarker); }

int64_t progressNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)) return 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), isDigit)) return 0;
  }
  const uint64_t magnitude = saturatingDigits(whole);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    return magnitude > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

void DownloadProgress::apply(std::string_view line) {
  if (!isProgressLine(line)) return;
  while (!line.empty()) {
    line.remove_prefix(kProgressMarker.size());
    const size_t next = line.find(kProgressMarker);
    const std::string_view record = line.substr(0, next);
    const auto fields = splitFields(record);
    if (!fields.empty()) {
      const size_t restAt =
          static_cast<size_t>(fields[0].data() - record.data()) + fields[0].size();
      applyRecord(fields, record.substr(restAt));
    }
    line = next == std::string_view::npos ? std::string_view() : line.substr(next);
  }
  update();
}

void DownloadProgress::applyRecord(const std::vector<std::string_view>& fields,
                                   std::string_view rest) {
  if (fields[0] == "formats" && fields.size() >= 2) {
    const size_t ratesAt = static_cast<size_t>(fields[1].data() - rest.data()) + fields[1].size();
    applyFormats(fields[1], rest.substr(ratesAt));
  } else if (fields[0] == "dl" && fields.size() >= 4) {
    applyDownload(fields);
  } else if (fields[0] == "post") {
    startPostProcessing();
  }
}

void DownloadProgress::applyFormats(std::string_view ids, std::string_view rates) {
  // Only before the first stream begins: later it would reorder what is known.
  if (!streams_.empty()) return;
  for (size_t at = 0; at <= ids.size() && streams_.size() < kMaxStreams;) {
    size_t plus = ids.find('+', at);
    if (plus == std::string_view::npos) plus = ids.size();
    if (plus > at) streams_.push_back({std::string(ids.substr(at, plus - at))});
    at = plus + 1;
  }
  // Bit rates weigh the streams only when every one has its own.
  std::vector<double> weights;
  size_t at = 0;
  while (at < rates.size()) {
    if (!isDigit(rates[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < rates.size() && (isDigit(rates[end]) || rates[end] == '.')) ++end;
    const int64_t micros = decimalMicros(rates.substr(at, end - at));
    weights.push_back(static_cast<double>(micros));
    at = end;
  }
  if (weights.size() != streams_.size()) return;
  if (std::any_of(weights.begin(), weights.end(), [](double w) { return w <= 0; })) return;
  for (size_t i = 0; i < streams_.size(); ++i) streams_[i].weight = weights[i];
}

void DownloadProgress::applyDownload(const std::vector<std::string_view>& fields) {
  const std::string_view id = fields.size() >= 6 ? fields[5] : std::string_view();
  auto found =
      std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == id; });
  if (found == streams_.end()) {
    // yt-dlp fetches a video and an audio stream at most; output that names
    // more is not one download's, and must not grow without end.
    if (streams_.size() >= kMaxStreams) return;
    streams_.push_back({std::string(id)});
    found = streams_.end() - 1;
  }
  // Streams come one after another: those before this one are finished.
  for (auto s = streams_.begin(); s != found; ++s) s->finished = true;
  found->begun = true;
  found->downloaded = progressNumber(fields[1]);
  found->size = progressNumber(fields[2]);
  if (found->size < 1) found->size = progressNumber(fields[3]);
  if (fields.size() >= 5) {
    if (const int64_t duration = decimalMicros(fields[4]); duration > 0) durationMicros_ = duration;
  }
}

void DownloadProgress::startPostProcessing() {
  postProcessing_ = true;
  for (auto& s : streams_) s.finished = true;
}

void DownloadProgress::readEncodeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  startPostProcessing();
  const auto size = static_cast<size_t>(st.st_size);
  const size_t from = size > kEncodeTail ? size - kEncodeTail : 0;
  char buffer[kEncodeTail];
  ssize_t n;
  do {
    n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(from));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    update();
    return;
  }
  const std::string_view tail(buffer, static_cast<size_t>(n));
  // The last position that ffmpeg had (it writes "N/A" before the first).
  for (size_t at = tail.rfind(kEncodedKey); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : tail.rfind(kEncodedKey, at - 1)) {
    const size_t digits = at + kEncodedKey.size();
    size_t end = digits;
    while (end < tail.size() && isDigit(tail[end])) ++end;
    if (end > digits && end < tail.size() && tail[end] == '\n') {
      encodedUntil(progressNumber(tail.substr(digits, end - digits)));
      return;
    }
  }
  update();
}

void DownloadProgress::encodedUntil(int64_t microseconds) {
  startPostProcessing();
  encodedMicros_ = std::max(encodedMicros_, microseconds);
  update();
}

void DownloadProgress::setDuration(double seconds) {
  // Whole microseconds within the range that yt-dlp's own durations have.
  if (durationMicros_ > 0 || !(seconds > 0) || seconds > 1e9) return;
  durationMicros_ = static_cast<int64_t>(seconds * 1e6);
  update();
}

int64_t DownloadProgress::downloadedBytes() const {
  int64_t sum = 0;
  for (const auto& s : streams_) {
    const int64_t bytes = s.finished ? std::max(s.downloaded, s.size) : s.downloaded;
    if (s.begun && bytes > 0)
      sum = bytes > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max()
                                                              : sum + bytes;
  }
  return sum;
}

int64_t DownloadProgress::totalBytes() const {
  int64_t sum = 0;
  for (const auto& s : streams_) {
    const int64_t bytes = std::max(s.downloaded, s.size);
    if (s.begun && bytes > 0)
      sum = bytes > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max()
                                                              : sum + bytes;
  }
  return sum;
}

void DownloadProgress::fill(DownloadStatus* running) const {
  running->DownloadedBytes = downloadedBytes();
  running->TotalBytes = totalBytes();
  running->Progress = progress();
}

// Each stream's share of the download is its bit rate's where every stream
// has one, else an equal share: a stream's size is known only once it begins.
double DownloadProgress::downloadFraction() const {
  if (postProcessing_) return 1;
  const bool weighed =
      !streams_.empty() &&
      std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.weight > 0; });
  double done = 0;
  double all = 0;
  for (const auto& s : streams_) {
    const double weight = weighed ? s.weight : 1;
    all += weight;
    if (s.finished) {
      done += weight;
    } else if (s.begun && s.size > 0) {
      const double part = static_cast<double>(s.downloaded) / static_cast<double>(s.size);
      done += weight * std::clamp(part, 0.0, 1.0);
    }
  }
  return all > 0 ? done / all : 0;
}

void DownloadProgress::update() {
  double figure = kDownloadShare * downloadFraction();
  if (postProcessing_ && durationMicros_ > 0 && encodedMicros_ >= 0) {
    const double encoded =
        static_cast<double>(encodedMicros_) / static_cast<double>(durationMicros_);
    figure += (kRunningCeiling - kDownloadShare) * std::min(encoded, 1.0);
  }
  shown_ = std::max(shown_, std::min(figure, kRunningCeiling));
}

}  // namespace vornelle
