// Real downloads: Debian's yt-dlp and ffmpeg fetch clips that ffmpeg made,
// served on 127.0.0.1 by tests/e2e/serve.py, through the built host, its
// worker and the status and cancel actions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_harness.h"
#include "subprocess.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

const char* const kTools[] = {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe",
                              "/usr/bin/python3"};

std::string serverScript() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/integration/")) + "/e2e/serve.py";
}

int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

Result<RunResult> run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.pipeStdout = true;
  return runProcess(options, std::chrono::minutes(5));
}

// ffprobe's view of the first video stream's codec, or "" when it cannot read the file.
std::string videoCodec(const std::string& path) {
  auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", path});
  if (!probe || !probe->status.success()) return "";
  std::string codec = probe->out;
  while (!codec.empty() && (codec.back() == '\n' || codec.back() == ',')) codec.pop_back();
  return codec;
}

class DownloadEndToEnd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> media;
  static inline ChildProcess server;
  static inline std::string base;  // http://127.0.0.1:<port>
  static inline std::string setupProblem;

  static void SetUpTestSuite() {
    for (const char* tool : kTools) {
      if (::access(tool, X_OK) != 0) return;
    }
    media = std::make_unique<TempDir>();
    const std::vector<std::string> source = {
        "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
        "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-shortest"};
    struct Clip {
      std::string name;
      std::vector<std::string> codecs;
    } clips[] = {
        {"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"clip.webm", {"-c:v", "libvpx", "-c:a", "libvorbis"}},
    };
    for (const auto& clip : clips) {
      auto args = source;
      args.insert(args.end(), clip.codecs.begin(), clip.codecs.end());
      args.push_back((*media) / clip.name);
      auto made = run("/usr/bin/ffmpeg", args);
      if (!made || !made->status.success()) {
        setupProblem = "ffmpeg could not make " + clip.name;
        return;
      }
    }
    // Long enough at the throttled rate to be cancelled in flight.
    writeText((*media) / "big.mp4", std::string(1 << 20, 'v'));

    ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {serverScript(), media->path()};
    options.pipeStdout = true;
    auto started = startProcess(options);
    if (!started) {
      setupProblem = "the test server did not start: " + started.error().text();
      return;
    }
    server = std::move(*started);
    std::string port;
    char c;
    while (::read(server.stdoutPipe.get(), &c, 1) == 1 && c != '\n') port += c;
    if (port.empty()) {
      setupProblem = "the test server reported no port";
      return;
    }
    base = "http://127.0.0.1:" + port;
  }

  static void TearDownTestSuite() {
    if (server.pid > 0) {
      server.kill();
      (void)server.wait();
      server.pid = -1;
    }
    media.reset();
  }

  void SetUp() override {
    if (!media) {
      GTEST_SKIP() << "yt-dlp, ffmpeg, ffprobe or python3 is not installed in /usr/bin";
    }
    ASSERT_EQ(setupProblem, "");
    makeDirs(save);
  }

  TempDir home;
  const std::string save = home / "Videos";

  json ask(const json& body) { return request(home.path(), body.dump()).reply(); }

  json statusOf(const std::string& id) {
    return ask({{"Action", "statusBatch"}, {"IDs", {id}}})["statuses"][id];
  }

  // Starts a download and waits for its final status.
  json download(const std::string& url, const std::string& title) {
    json reply = ask({{"Action", "download"}, {"URL", url}, {"Directory", save}, {"Title", title}});
    EXPECT_TRUE(reply.contains("id")) << reply.dump();
    if (!reply.contains("id")) return reply;
    json status;
    eventually(
        [&] {
          status = statusOf(reply["id"]);
          return status.value("state", "") != "running";
        },
        240);
    status["number"] = reply["number"];
    return status;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& name : listDir(save)) {
      if (name.rfind(".vornelle-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(DownloadEndToEnd, Mp4IsSavedAsServed) {
  json status = download(base + "/clip.mp4", "Test clip");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string placed = save + "/Test clip_" + std::string(status["number"]) + ".mp4";
  EXPECT_EQ(status["files"], json::array({placed}));
  EXPECT_EQ(status["filesExist"], true);
  EXPECT_EQ(sizeOf(placed), sizeOf((*media) / "clip.mp4"));
  EXPECT_EQ(status.value("totalBytes", 0), sizeOf(placed));
  EXPECT_EQ(status.value("progress", 0.0), 100);
  EXPECT_EQ(videoCodec(placed), "h264");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadEndToEnd, WebmIsReencodedToMp4) {
  json status = download(base + "/clip.webm", "Web clip");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string placed = save + "/Web clip_" + std::string(status["number"]) + ".mp4";
  EXPECT_EQ(status["files"], json::array({placed}));
  EXPECT_EQ(videoCodec(placed), "h264");
  EXPECT_EQ(status.value("totalBytes", 0), sizeOf(placed));
  EXPECT_EQ(listDir(save), std::vector<std::string>{"Web clip_" + std::string(status["number"]) + ".mp4"});
}

TEST_F(DownloadEndToEnd, ResolveReturnsTheServedURL) {
  const std::string url = base + "/clip.mp4";
  EXPECT_EQ(ask({{"Action", "resolve"}, {"URL", url}}), json({{"silent", false}, {"url", url}}));
}

TEST_F(DownloadEndToEnd, CancelDuringAThrottledDownload) {
  json reply = ask({{"Action", "download"}, {"URL", base + "/slow/big.mp4"}, {"Directory", save}});
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::string id = reply["id"];
  ASSERT_TRUE(eventually([&] { return statusOf(id).value("downloadedBytes", 0) > 0; }, 120))
      << statusOf(id).dump();
  EXPECT_EQ(ask({{"Action", "cancel"}, {"ID", id}}), json({{"ok", true}}));
  json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = statusOf(id);
        return status.value("state", "") != "running";
      },
      120));
  EXPECT_EQ(status.value("state", ""), "cancelled") << status.dump();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

}  // namespace
}  // namespace vornelle::testing
