// The status record's two readers agree: whatever the flat reader accepts,
// the general JSON reader reads as the same record, and every record the
// host writes (with a finite progress) takes the flat road. The reply's
// direct writer and the general encoder write the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "state/download_status.h"
#include "state/status_flat_reader.h"
#include "state/status_reader.h"

namespace {

bool sameStatus(const vornelle::DownloadStatus& a, const vornelle::DownloadStatus& b) {
  return a.State == b.State && a.Message == b.Message && a.Files == b.Files &&
         a.TotalBytes == b.TotalBytes && a.DownloadedBytes == b.DownloadedBytes &&
         std::memcmp(&a.Progress, &b.Progress, sizeof a.Progress) == 0;
}

// A record made from the input's bytes: a state, numbers, and texts cut
// from the rest (any bytes; the writer makes them valid UTF-8).
vornelle::DownloadStatus recordFrom(std::string_view data) {
  vornelle::DownloadStatus s;
  auto take = [&](size_t n) {
    std::string_view piece = data.substr(0, n);
    data.remove_prefix(piece.size());
    return piece;
  };
  auto number = [&]() {
    uint64_t v = 0;
    const std::string_view bytes = take(8);
    std::memcpy(&v, bytes.data(), bytes.size());
    return v;
  };
  s.State = static_cast<vornelle::DownloadState>(number() % 4);
  s.TotalBytes = static_cast<int64_t>(number());
  s.DownloadedBytes = static_cast<int64_t>(number() >> (number() % 64));
  const uint64_t bits = number();
  std::memcpy(&s.Progress, &bits, sizeof s.Progress);
  const size_t files = number() % 4;
  s.Message = std::string(take(number() % 64));
  for (size_t i = 0; i < files; ++i) s.Files.emplace_back(take(number() % 64));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any text: the flat reader never reads what the general one would not,
  // nor differently.
  vornelle::DownloadStatus flat;
  vornelle::DownloadStatus general;
  const vornelle::DownloadStatus untouched;
  const bool flatRead = vornelle::decodeStatusFlat(text, &flat);
  const bool generalRead = vornelle::decodeStatusJson(text, &general).ok();
  if (flatRead) {
    FUZZ_CHECK(generalRead);
    FUZZ_CHECK(sameStatus(flat, general));
  } else {
    FUZZ_CHECK(sameStatus(flat, untouched));
  }
  vornelle::DownloadStatus either;
  FUZZ_CHECK(vornelle::decodeStatus(text, &either).ok() == generalRead);
  if (generalRead) FUZZ_CHECK(sameStatus(either, general));

  // A record as the host writes it.
  const vornelle::DownloadStatus record = recordFrom(text);
  const std::string written = vornelle::encodeJson(vornelle::statusJson(record));
  vornelle::DownloadStatus viaFlat;
  vornelle::DownloadStatus viaGeneral;
  FUZZ_CHECK(vornelle::decodeStatusJson(written, &viaGeneral).ok());
  // The reply's writer gives the general encoder's text, byte for byte.
  vornelle::StatusView view(record);
  view.FilesExist = (size & 1) != 0;
  view.CancelAsked = (size & 2) != 0;
  std::string appended;
  vornelle::appendStatusViewJson(view, &appended);
  FUZZ_CHECK(appended == vornelle::encodeJson(vornelle::statusViewJson(view)));
  if (std::isfinite(record.Progress)) {
    FUZZ_CHECK(vornelle::decodeStatusFlat(written, &viaFlat));
    FUZZ_CHECK(sameStatus(viaFlat, viaGeneral));
  }
  return 0;
}
