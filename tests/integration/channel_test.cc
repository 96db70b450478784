// The entry point and the channel, driven through the host's real streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "host_harness.h"

namespace vornelle::testing {
namespace {

// The length is given as 4 because the prefix holds zero bytes, which would end a plain literal.
// 0x1b is 27: 10 bytes up to the message, 15 for its five three-byte characters, 2 to close.
const std::string kUnknownFrame = std::string("\x1b\x00\x00\x00", 4) + "{\"error\":\"未知操作。\"}";

// Copies the number in the machine's own byte order; on a little-endian one 1048577 becomes 01 00
// 10 00. Kept apart from frame() so that a case can announce a length its body does not have.
std::string lengthPrefix(uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

TEST(EntryPoint, RefusedCommandLinesAreSilentAndReadNothing) {
  TempDir home;
  const std::string input = home / "input";
  // The waiting frame is a valid request, so an untouched offset shows that the refusal came
  // before any read, not from a bad request.
  writeText(input, frame(R"({"Action":"statusBatch"})"));
  std::string origin = testOrigin();
  std::string upper = origin;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string id(32, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withHome;
  } cases[] = {
      {"no argument", {}, true},
      {"unknown argument", {"serve"}, true},
      {"origin in upper case", {upper}, true},
      {"origin without final slash", {origin.substr(0, origin.size() - 1)}, true},
      {"worker without id", {"worker"}, true},
      {"worker with upper-case id", {"worker", std::string(32, 'A')}, true},
      {"worker with 31 digits", {"worker", std::string(31, 'a')}, true},
      {"worker with 33 digits", {"worker", std::string(33, 'a')}, true},
      {"worker with a third argument", {"worker", id, "x"}, true},
      {"allowed origin without HOME", {origin}, false},
      {"install without HOME", {"install"}, false},
  };
  for (const auto& c : cases) {
    HostOptions options;
    options.args = c.args;
    // Standard input is a file here, so its offset afterwards tells how much was consumed.
    options.stdinPath = input;
    if (c.withHome) options.env["HOME"] = home.path();
    HostRun run = runHost(options);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.stdinOffset, 0) << c.name;
  }
  EXPECT_FALSE(exists(home / "Library")) << "a refused start must not touch the state directory";

  // HOME set to nothing is refused just as a missing HOME is.
  HostOptions empty;
  empty.args = {origin};
  empty.env["HOME"] = "";
  empty.input = frame("{}");
  EXPECT_EQ(runHost(empty).exitCode, 1);
}

TEST(EntryPoint, AllowedOriginWithMoreArgumentsIsServedAndLeavesLaterFramesUnread) {
  TempDir home;
  const std::string first = frame(R"({"Action":"nothing"})");
  writeText(home / "input", first + frame(R"({"Action":"statusBatch"})"));
  HostOptions options;
  options.args = {testOrigin(), "--parent-window=0"};
  options.env["HOME"] = home.path();
  options.stdinPath = home / "input";
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kUnknownFrame);
  // The first request is 20 bytes behind a 4-byte length, so reading must stop at offset 24, where
  // the second frame starts.
  EXPECT_EQ(run.stdinOffset, static_cast<long>(first.size()));
}

TEST(Channel, FrameLengthLimits) {
  TempDir home;
  // A request of exactly 1 MiB: an unknown action padded with an ignored key.
  std::string head = R"({"Action":"nothing","pad":")";
  // The head is 27 bytes and the closing quote and brace are 2, which leaves 1048547 letters of
  // padding.
  std::string largest = head + std::string(1048576 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 1048576u);
  // Refused input ends with exit code 1 and no reply, while a well-formed request without a known
  // action gets the error frame and exit code 0. The body of 1048577 bytes is still valid JSON,
  // since only a blank was added, so its length alone is the reason for the refusal.
  struct Case {
    const char* name;
    std::string input;
    bool answered;
  } cases[] = {
      {"length 0", lengthPrefix(0), false},
      {"length 1", lengthPrefix(1) + "{", false},
      {"length 2", frame("{}"), true},
      {"body null", frame("null"), true},
      {"length 1048576", frame(largest), true},
      {"length 1048577", lengthPrefix(1048577) + largest + " ", false},
      {"empty input", "", false},
      {"input ends inside the length", std::string("\x05\x00", 2), false},
      {"input ends inside the body", lengthPrefix(10) + "{}", false},
      {"trailing data after the object", frame("{} x"), false},
      {"malformed JSON", frame("{\"Action\""), false},
      {"wrong type", frame(R"({"Action":7})"), false},
  };
  for (const auto& c : cases) {
    HostOptions options;
    options.args = {testOrigin()};
    options.env["HOME"] = home.path();
    options.input = c.input;
    HostRun run = runHost(options);
    if (c.answered) {
      EXPECT_EQ(run.exitCode, 0) << c.name;
      EXPECT_EQ(run.out, kUnknownFrame) << c.name;
    } else {
      EXPECT_EQ(run.exitCode, 1) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
    }
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST(Channel, RequestArrivingInShortReadsIsReadWhole) {
  TempDir home;
  HostOptions options;
  options.args = {testOrigin()};
  options.env["HOME"] = home.path();
  options.input = frame(R"({"Action":"nothing"})");
  // Three bytes are fewer than the four of the length, so the prefix itself arrives in two pieces.
  options.trickleBytes = 3;
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kUnknownFrame);
}

TEST(Channel, ActionKeyIgnoresCaseButTheActionNameDoesNot) {
  TempDir home;
  for (const char* key : {"action", "Action", "ACTION"}) {
    HostRun run = request(home.path(), std::string("{\"") + key + "\":\"statusBatch\"}");
    EXPECT_EQ(run.reply()["version"], "1.2.44") << key;
  }
  // A different case, a trailing blank, a longer name and an empty one must all miss: action names
  // are compared whole.
  for (const char* action : {"statusbatch", "statusBatch ", "receiveTelegramDownloadX", ""}) {
    HostRun run = request(home.path(), std::string("{\"Action\":\"") + action + "\"}");
    EXPECT_EQ(run.out, kUnknownFrame) << action;
  }
}

// The reply limit: a resolved URL of a length tuned so that the reply is
// exactly 1048576 bytes is written; one byte more, and the browser gets a
// short error instead of nothing.
TEST(Channel, ReplyOfExactlyOneMebibyteIsWrittenAndOneByteMoreIsAnError) {
  TempDir home;
  const std::string bin = home / "Library/Application Support/Vornelle/bin";
  makeDirs(bin);
  // Installs a fake yt-dlp that prints a URL ending in `letters` times the letter a, made from
  // zero bytes.
  auto printing = [&](size_t letters) {
    writeScript(bin + "/yt-dlp", "printf https://cdn.example/; head -c " + std::to_string(letters) +
                                     " /dev/zero | tr '\\0' a; echo\n");
  };
  const std::string body = R"({"Action":"resolve","URL":"https://page.example/watch"})";

  printing(1000);
  HostRun probe = request(home.path(), body);
  ASSERT_EQ(probe.exitCode, 0);
  ASSERT_EQ(probe.frames().size(), 1u) << probe.out;
  // The letter a needs no escape in JSON, so each one more adds one byte to the reply. A probe
  // reply of 1100 bytes would give 1000 + 1047476 = 1048476 letters.
  const size_t exact = 1000 + (1048576 - probe.frames()[0].size());

  printing(exact);
  HostRun fits = request(home.path(), body);
  EXPECT_EQ(fits.exitCode, 0);
  ASSERT_EQ(fits.frames().size(), 1u);
  EXPECT_EQ(fits.frames()[0].size(), 1048576u);

  printing(exact + 1);
  HostRun over = request(home.path(), body);
  // An oversized answer is still a served request, so the exit code stays 0.
  EXPECT_EQ(over.exitCode, 0);
  EXPECT_EQ(over.reply(), nlohmann::json({{"error", "The answer was too large to send."}}));
}

}  // namespace
}  // namespace vornelle::testing
