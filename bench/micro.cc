// In-process micro-benchmarks of the pieces every message goes through:
// request and chunk decoding, base64, reply encoding, the status reader,
// the pattern table's compilation and a download's look at the queue.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "download/download_queue.h"
#include "download/status_actions.h"
#include "protocol/frame.h"
#include "protocol/message.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"
#include "state/user_settings.h"
#include "updates/tools_update.h"

namespace {

using namespace vornelle;

constexpr size_t kPiece = 524288;

std::string randomBytes(size_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string chunkBody() { return "{\"Chunk\":\"" + base64Encode(randomBytes(kPiece)) + "\"}"; }

std::string idNumber(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

// A scratch state directory with one download of each kind the reader tells apart.
class StateFixture {
 public:
  StateFixture() {
    auto root = createUniqueFolder("/tmp", "vornelle-micro-", 0700);
    if (!root) std::abort();
    root_ = *root;
    const std::string video = root_ + "/video.mp4";
    (void)writeFile(video, std::string(4096, 'v'), 0600);
    put(idNumber(0), R"({"state":"running","filesExist":false,"totalBytes":1000,"progress":25})");
    put(idNumber(1), R"({"state":"done","files":[")" + video +
                         R"("],"filesExist":false,"totalBytes":4096,"progress":100})");
    for (int i = 10; i < 260; ++i) {
      put(idNumber(i), i % 2 == 0 ? R"({"state":"running","filesExist":false})"
                                  : R"({"state":"done","files":[")" + video +
                                        R"("],"filesExist":false,"progress":100})");
    }
  }
  ~StateFixture() { removeTree(root_); }
  StateFixture(const StateFixture&) = delete;
  StateFixture& operator=(const StateFixture&) = delete;
  const std::string& dir() const { return root_; }

 private:
  void put(const std::string& id, const std::string& json) {
    (void)writeFile(statusPath(root_, id), json, 0600);
    (void)writeFile(directoryPath(root_, id), root_, 0600);
  }
  std::string root_;
};

void BM_DecodeStatusBatchRequest(benchmark::State& state) {
  JsonValue ids = JsonValue::array();
  for (int i = 0; i < 250; ++i) ids.push_back(idNumber(i));
  const std::string body = encodeJson(JsonValue{{"Action", "statusBatch"}, {"IDs", ids}});
  for (auto _ : state) {
    Message m;
    benchmark::DoNotOptimize(decodeMessage(body, &m).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStatusBatchRequest);

void BM_DecodeDownloadRequest(benchmark::State& state) {
  JsonValue cookies = JsonValue::array();
  for (int i = 0; i < 8; ++i) {
    cookies.push_back({{"Domain", ".media.example"},
                       {"Path", "/"},
                       {"Name", "c" + std::to_string(i)},
                       {"Value", std::string(40, 'x')},
                       {"HostOnly", false},
                       {"Secure", true},
                       {"ExpirationDate", 1893456000.5}});
  }
  const std::string body = encodeJson(
      JsonValue{{"Action", "download"},
                {"URL", "https://media.example/watch?v=123"},
                {"Referer", "https://media.example/"},
                {"Directory", "/Users/someone/Movies"},
                {"Title", "A video title of ordinary length"},
                {"Kind", "video"},
                {"UserAgent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"},
                {"EdgeSiteCookies", cookies}});
  for (auto _ : state) {
    Message m;
    benchmark::DoNotOptimize(decodeMessage(body, &m).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeDownloadRequest);

// One full piece of a streamed save, from its JSON text to bytes.
void BM_DecodeChunk(benchmark::State& state) {
  const std::string body = chunkBody();
  for (auto _ : state) {
    ChunkMessage c;
    if (!decodeChunkMessage(body, &c).ok() || c.Chunk.size() != kPiece) state.SkipWithError("bad");
    benchmark::DoNotOptimize(c.Chunk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeChunk);

// The same piece read as a frame from a descriptor, as the host does it.
void BM_ReadChunkFrame(benchmark::State& state) {
  const std::string body = chunkBody();
  const std::string frame = encodeFrame(body);
  const int fd = ::memfd_create("chunk", MFD_CLOEXEC);
  if (fd < 0 || !writeAll(fd, frame, "memfd").ok()) {
    state.SkipWithError("memfd");
    return;
  }
  UniqueFd owner(fd);
  ChunkMessage c;  // both reused, as the streamed save reuses them
  std::string buffer;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    if (!readMessage(fd, &c, &buffer).ok() || c.Chunk.size() != kPiece) {
      state.SkipWithError("bad");
    }
    benchmark::DoNotOptimize(c.Chunk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadChunkFrame);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64Encode(randomBytes(kPiece));
  for (auto _ : state) {
    auto bytes = base64Decode(text);
    benchmark::DoNotOptimize(bytes.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = randomBytes(kPiece);
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_EncodeAckReply(benchmark::State& state) {
  for (auto _ : state) {
    Response r{{"ok", true}};
    benchmark::DoNotOptimize(encodeJson(responseJson(r)));
  }
}
BENCHMARK(BM_EncodeAckReply);

// A running download with its figures, as the worker writes it each tick.
DownloadStatus busyStatus() {
  DownloadStatus s = runningStatus();
  s.TotalBytes = 123456789;
  s.DownloadedBytes = 23456789;
  s.Progress = 19.0000123;
  return s;
}

// The reply to "statusBatch" with 250 running downloads, written as the
// action writes it: every status appended straight into the frame.
void BM_EncodeStatusBatchReply(benchmark::State& state) {
  const StatusView view{busyStatus()};
  for (auto _ : state) {
    std::string frame = startFrame(250 * 200 + 256);
    frame += "{\"statuses\":{";
    for (int i = 0; i < 250; ++i) {
      if (i > 0) frame += ',';
      frame += '"' + idNumber(i) + "\":";
      appendStatusViewJson(view, &frame);
    }
    frame += "},\"telegramBotSave\":true}";
    benchmark::DoNotOptimize(finishFrame(&frame).ok());
  }
}
BENCHMARK(BM_EncodeStatusBatchReply);

// The same through documents, as the action did before: each status encoded
// by the general encoder and spliced in, the reply encoded, then framed.
void BM_EncodeStatusBatchReplyGeneral(benchmark::State& state) {
  const StatusView view{busyStatus()};
  for (auto _ : state) {
    JsonObjectText statuses(250 * 160);
    for (int i = 0; i < 250; ++i) statuses.add(idNumber(i), encodeJson(statusViewJson(view)));
    Response r{{"statuses", verbatimJson(std::move(statuses).text())},
               {"telegramSave", true},
               {"telegramBotSave", true},
               {"telegramStableFolder", true},
               {"telegramDirectSave", true}};
    benchmark::DoNotOptimize(encodeFrame(encodeJson(responseJson(r))));
  }
}
BENCHMARK(BM_EncodeStatusBatchReplyGeneral);

void BM_EncodeWorkerStatus(benchmark::State& state) {
  const DownloadStatus s = busyStatus();
  for (auto _ : state) benchmark::DoNotOptimize(encodeJson(statusJson(s)));
}
BENCHMARK(BM_EncodeWorkerStatus);

// One status as "statusBatch" reads it: the state directory already open, no
// directory file.
void BM_ReadStatus(benchmark::State& state) {
  static StateFixture fixture;
  const StatusReader reader(fixture.dir());
  const std::string id = idNumber(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(id, false));
}
// 0: running, 1: done with its file, 2: missing
BENCHMARK(BM_ReadStatus)->Arg(0)->Arg(1)->Arg(2);

// The whole "statusBatch" action for 250 IDs, without the process around it.
void BM_StatusBatch250(benchmark::State& state) {
  static StateFixture fixture;
  Message request;
  request.Action = "statusBatch";
  request.IDs.emplace();
  for (int i = 10; i < 260; ++i) request.IDs->push_back(idNumber(i));
  for (auto _ : state) {
    auto frame = statusBatchFrame(fixture.dir(), request);
    benchmark::DoNotOptimize(frame->data());
  }
}
BENCHMARK(BM_StatusBatch250);

// What the host's pattern table costs if it is compiled when the process starts
// (the texts mirror the table in folders.cc).
void BM_CompilePatternTable(benchmark::State& state) {
  for (auto _ : state) {
    RE2 id("^[0-9a-f]{32}$");
    RE2 numeric("^[0-9]{1,24}$");
    RE2 ext(R"(^\.(mp4|mkv|webm|mov|m4v|avi|mpeg|mpg|ts|ogv|wmv|3gp|flv|m2ts)$)");
    RE2 folder("^.+_-?[0-9]{1,15}(_[0-9]{8})?$");
    RE2 file(R"(^.*[0-9]{8}-[0-9]{4,}\.[a-z0-9]{2,5}$)");
    benchmark::DoNotOptimize(id.ok() && numeric.ok() && ext.ok() && folder.ok() && file.ok());
  }
}
BENCHMARK(BM_CompilePatternTable);

// What "download", "downloadAuthorItem" and "resolve" add when no update is
// due: the off switches and the last check's record read and judged. The
// host's floor-to-exit time for one request (bench/run.sh, row 1) is the
// yardstick; this is three orders of magnitude below it.
void BM_ToolsUpdateDueCheck(benchmark::State& state) {
  static StateFixture fixture;
  const std::string record = joinPath(fixture.dir(), kUpdateRecordName);
  const std::string checked = isoTimeUTC(::time(nullptr));
  (void)writeFile(
      record,
      R"({"checked":")" + checked +
          R"(","outcome":"current","installedVersion":"2026.11.30","offeredVersion":"2026.11.30"})",
      0600);
  for (auto _ : state) startToolsUpdateIfDue(fixture.dir());
}
BENCHMARK(BM_ToolsUpdateDueCheck);

// What a download's worker adds before yt-dlp starts when a slot is free:
// the settings read, the queue folder opened and one decision (the slots
// looked at, one taken), then the slot given back. The yardstick is the
// worker's own start (its process, the request, the record's reserve).
void BM_DownloadSlotCheck(benchmark::State& state) {
  static StateFixture fixture;
  (void)setMaxDownloads(fixture.dir(), kDefaultMaxDownloads);
  const std::string id = idNumber(0);
  for (auto _ : state) {
    auto place = QueuePlace::open(fixture.dir(), id);
    auto taken = place->tryTakeSlot(maxDownloads(fixture.dir()));
    benchmark::DoNotOptimize(taken.ok() && *taken);
  }
}
BENCHMARK(BM_DownloadSlotCheck);

}  // namespace

BENCHMARK_MAIN();
