// "receiveTelegramDownload" through the built host: the chunk exchange, what
// each way out leaves in the target folder and the state directory, a browser
// that hangs up, and two processes saving the same ID.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "host_harness.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kFolder = "Some Chat_-1001234567890";
constexpr const char* kFile = "clip 20240131-0042.mp4";
// The largest piece the sender uses. As base64 it grows to 699052 characters, so with its JSON
// wrapping the frame still stays well below the 1048577 bytes that one case below expects to be
// refused.
constexpr size_t kPiece = 524288;

// The replies are compared as text, not as parsed JSON, so key order, spacing and wording all
// count.
const std::string kReady = R"({"ready":true})";
const std::string kOk = R"({"ok":true})";
const std::string kSaved = std::string(R"({"id":")") + kId + "\"}";
const std::string kIncomplete = R"({"error":"The Telegram video is incomplete."})";

// Bytes that differ from piece to piece, so a misplaced piece shows.
std::string videoBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t state = 12345;
  // A fixed seed makes each call repeatable, and a shorter result is a prefix of a longer one:
  // videoBytes(10) gives the same ten bytes wherever it is called. The unsigned arithmetic wraps
  // by definition, and the top byte is taken because the low bits of such a generator repeat after
  // short periods.
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// The key can be changed so that a case can spell it in another letter case.
std::string chunkFrame(const std::string& bytes, const char* key = "Chunk") {
  return frame(json{{key, base64Encode(bytes)}}.dump());
}

// A throwaway home folder for one save. Only Movies is made beforehand, because the host refuses a
// Directory that does not exist; the Telegram sub-folders and the state directory are left to the
// host, so a test can tell whether it got as far as making them.
struct SaveFixture {
  TempDir home;
  SaveFixture() { makeDirs(movies()); }
  std::string movies() const { return home / "Movies"; }
  std::string target() const { return movies() + "/Telegram/" + kFolder; }
  std::string stateDir() const { return home / "Library/Application Support/Vornelle"; }
  std::string state(const std::string& suffix) const { return stateDir() + "/" + kId + suffix; }

  // A request that is valid for any positive total. Tests that want a refusal change a single
  // field of it, so the refusal can be put down to that field.
  json request(int64_t total) const {
    return {{"Action", "receiveTelegramDownload"},
            {"ID", kId},
            {"Directory", movies()},
            {"Folder", kFolder},
            {"Filename", kFile},
            {"TotalBytes", total}};
  }
  // Hands the host the request and everything after it in one go, without waiting for replies.
  // Tests that depend on the moment at which something happens use LiveHost instead. HOME points
  // into the temporary folder, which is where the paths of this fixture look for the state files.
  HostRun run(const json& body, const std::string& tail) const {
    HostOptions options;
    options.args = {testOrigin()};
    options.input = frame(body.dump()) + tail;
    options.env["HOME"] = home.path();
    return runHost(options);
  }

  // Checks a finished save by its content, its state files and its status text. It does not list
  // the target folder, since a test may have put an older file there; callers that expect a single
  // file check that themselves.
  void expectRecorded(const std::string& data, const std::string& name = kFile) const {
    const std::string placed = target() + "/" + name;
    EXPECT_EQ(readText(placed), data);
    // The match is ordered and complete, so a leftover temporary file in the state directory would
    // fail it too.
    EXPECT_THAT(listDir(stateDir()),
                ElementsAre(std::string(kId) + ".directory", std::string(kId) + ".lock",
                            std::string(kId) + ".status"));
    EXPECT_EQ(readText(state(".directory")), target());
    EXPECT_EQ(modeOf(state(".directory")), 0600u);
    // The ordered type keeps the keys as inserted, where plain json would sort them and the text
    // comparison would fail. For ten bytes the text ends in "totalBytes":10,"progress":100}.
    nlohmann::ordered_json status;
    status["state"] = "done";
    status["files"] = json::array({placed});
    status["totalBytes"] = data.size();
    status["progress"] = 100;
    EXPECT_EQ(readText(state(".status")), status.dump());
  }
  // The lock file stays behind after a failed or aborted save, and that is expected: it does not
  // stop a later save of the same ID. A status file would, so its absence matters here.
  void expectNothingKept() const {
    EXPECT_THAT(listDir(target()), IsEmpty());
    EXPECT_THAT(listDir(stateDir()), ElementsAre(std::string(kId) + ".lock"));
  }
};

// One step of the sender: the next `size` bytes of the video as a piece, or
// a frame body of its own, or raw bytes on the channel.
struct Step {
  enum Kind { piece, body, raw } kind;
  // Only a piece uses the size; the other two kinds carry their content in the text.
  size_t size = 0;
  std::string text;
};
Step piece(size_t size) { return {Step::piece, size, ""}; }
Step body(std::string text) { return {Step::body, 0, std::move(text)}; }
Step raw(std::string bytes) { return {Step::raw, 0, std::move(bytes)}; }
const Step kFinish = body(R"({"Finish":true})");

// Builds the channel input that follows the request. Only piece steps move the position in the
// video, so a body or raw step that carries video bytes itself does not shift the pieces after it.
std::string senderInput(const std::vector<Step>& steps, const std::string& data) {
  std::string input;
  size_t at = 0;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::piece: {
        // The position can pass the end of the data once a piece overshoots, and substr throws for
        // a start beyond the end, hence the min. With 10 bytes of data, piece(10) then piece(1)
        // reads from 10, gets nothing, and the resize below fills in a single x.
        std::string bytes = data.substr(std::min(at, data.size()), step.size);
        bytes.resize(step.size, 'x');  // beyond the end: surplus bytes
        at += step.size;
        input += chunkFrame(bytes);
        break;
      }
      case Step::body:
        input += frame(step.text);
        break;
      case Step::raw:
        input += step.text;
        break;
    }
  }
  return input;
}

// Copies the number in the machine's own byte order, as native messaging lays down for its length
// field. Used alone, it lets a case announce a length without sending that many bytes.
std::string lengthPrefix(uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

struct ExchangeCase {
  const char* name;
  int64_t total;
  std::vector<Step> steps;
  std::vector<std::string> replies;  // exact bodies, but see lastErrorStartsWith
  // For errors whose full wording is not pinned down. When it is set, one more reply is expected
  // after those in the list above; when it is empty, the list is the whole exchange.
  std::string lastErrorStartsWith;   // the last reply is an error starting so
  bool recorded;
};

// GoogleTest finds this by argument lookup and prints the short name when a case fails, in place
// of a dump of the whole struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// The result becomes part of the test name, so case names must be unique and made of letters and
// digits.
std::string exchangeName(const ::testing::TestParamInfo<ExchangeCase>& param) {
  return param.param.name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, RepliesAndLeavesExactlyWhatItShould) {
  const ExchangeCase& c = GetParam();
  SaveFixture save;
  const std::string data = videoBytes(static_cast<size_t>(c.total));
  HostRun run = save.run(save.request(c.total), senderInput(c.steps, data));

  // A refused or aborted transfer still ends with exit code 0; the failure is told in the replies
  // alone.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> frames = run.frames();
  if (!c.lastErrorStartsWith.empty()) {
    // This must stop the test on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(frames.size(), c.replies.size() + 1);
    json last = json::parse(frames.back());
    ASSERT_EQ(last.size(), 1u) << frames.back();
    EXPECT_THAT(last.value("error", ""), StartsWith(c.lastErrorStartsWith));
    // With the loosely matched error removed, the remaining replies can be compared exactly.
    frames.pop_back();
  }
  EXPECT_EQ(frames, c.replies);
  if (c.recorded) {
    save.expectRecorded(data);
    EXPECT_THAT(listDir(save.target()), ElementsAre(kFile));
  } else {
    save.expectNothingKept();
  }
}

// 1048577 bytes, which takes three pieces: two full ones and a last one of a single byte.
const int64_t kTwoAndOne = 2 * kPiece + 1;

// Together the cases fix these rules. A piece must hold exactly the smaller of kPiece and the
// bytes still due: with 1048576 expected, 524287 is refused, and with 10 expected, 11 is. Finish
// counts only once all bytes have arrived. Abort and an early end of input get no reply of their
// own, while a malformed body gets an error. Whatever the failure, pieces already accepted are
// removed. The oversized frame announces 1048577 bytes but sends 64, so its refusal has to come
// from the length alone.
INSTANTIATE_TEST_SUITE_P(
    Telegram, Exchange,
    ::testing::Values(
        ExchangeCase{"OnePiece", kPiece, {piece(kPiece), kFinish}, {kReady, kOk, kSaved}, "", true},
        ExchangeCase{"TwoPiecesAndOneByte",
                     kTwoAndOne,
                     {piece(kPiece), piece(kPiece), piece(1), kFinish},
                     {kReady, kOk, kOk, kOk, kSaved},
                     "",
                     true},
        ExchangeCase{"SmallVideo", 10, {piece(10), kFinish}, {kReady, kOk, kSaved}, "", true},
        ExchangeCase{"FinishOnePieceEarly",
                     kTwoAndOne,
                     {piece(kPiece), piece(kPiece), kFinish},
                     {kReady, kOk, kOk, kIncomplete},
                     "",
                     false},
        ExchangeCase{"FinishBeforeAnyPiece", 10, {kFinish}, {kReady, kIncomplete}, "", false},
        ExchangeCase{
            "PieceTooShort", 2 * kPiece, {piece(kPiece - 1)}, {kReady, kIncomplete}, "", false},
        ExchangeCase{"PieceTooLong", 10, {piece(11)}, {kReady, kIncomplete}, "", false},
        ExchangeCase{"LastPieceTooLong",
                     kPiece + 5,
                     {piece(kPiece), piece(6)},
                     {kReady, kOk, kIncomplete},
                     "",
                     false},
        ExchangeCase{"EmptyObjectAfterReady", 10, {body("{}")}, {kReady, kIncomplete}, "", false},
        ExchangeCase{"PieceAfterTheLastByte",
                     10,
                     {piece(10), piece(1)},
                     {kReady, kOk, kIncomplete},
                     "",
                     false},
        ExchangeCase{"BadBase64",
                     10,
                     {body(R"({"Chunk":"not base64!"})")},
                     {kReady},
                     "illegal base64 data",
                     false},
        ExchangeCase{"WrongType", 10, {body(R"({"Finish":"yes"})")}, {kReady}, "json: ", false},
        ExchangeCase{"FrameOverTheLimitMidTransfer",
                     2 * kPiece,
                     {piece(kPiece), raw(lengthPrefix(1048577) + std::string(64, ' '))},
                     {kReady, kOk, R"({"error":"invalid native message size"})"},
                     "",
                     false},
        ExchangeCase{"AbortAfterAPiece",
                     kTwoAndOne,
                     {piece(kPiece), body(R"({"Abort":true})")},
                     {kReady, kOk},
                     "",
                     false},
        ExchangeCase{"AbortWinsOverFinish",
                     10,
                     {piece(10), body(R"({"Abort":true,"Finish":true})")},
                     {kReady, kOk},
                     "",
                     false},
        ExchangeCase{"FinishIgnoresItsChunk",
                     10,
                     {piece(10), body(R"({"Finish":true,"Chunk":"AAAA"})")},
                     {kReady, kOk, kSaved},
                     "",
                     true},
        ExchangeCase{"KeysInAnyCase",
                     10,
                     {raw(chunkFrame(videoBytes(10), "chunk")), body(R"({"finish":true})")},
                     {kReady, kOk, kSaved},
                     "",
                     true},
        ExchangeCase{"AbortInCapitals",
                     10,
                     {piece(10), body(R"({"ABORT":true})")},
                     {kReady, kOk},
                     "",
                     false},
        ExchangeCase{
            "InputEndsBetweenFrames", kTwoAndOne, {piece(kPiece)}, {kReady, kOk}, "", false},
        ExchangeCase{
            "InputEndsInsideTheLength", 10, {raw(std::string("\x10\x00", 2))}, {kReady}, "", false},
        ExchangeCase{"InputEndsInsideABody",
                     kTwoAndOne,
                     {piece(kPiece), raw(chunkFrame(std::string(kPiece, 'a')).substr(0, 1000))},
                     {kReady, kOk},
                     "",
                     false}),
    exchangeName);

// A complete, correct transfer follows each bad request in the input, so the single reply also
// shows that the host stops at the refusal and does not go on to answer the pieces.
TEST(TelegramStream, RefusedRequestsCreateNothing) {
  struct Case {
    const char* field;
    // Held as json so that one table can carry both text and numbers.
    json value;
    const char* error;
  };
  const char* invalid = "Invalid Telegram download filename or destination.";
  // The ID must be lower-case and may not end in a newline, which a pattern that tolerates a final
  // line break would let through. The extension is matched with its case. An empty Directory gets
  // the general message, while a relative or missing one gets a message of its own.
  const Case cases[] = {
      {"ID", "0123456789ABCDEF0123456789ABCDEF", invalid},
      {"ID", std::string(kId) + "\n", invalid},
      {"Directory", "", invalid},
      {"TotalBytes", 0, invalid},
      {"TotalBytes", -5, invalid},
      {"Folder", "NoUnderscore", invalid},
      {"Folder", "_1234", invalid},
      {"Folder", "a/b_1234", invalid},
      {"Folder", "chat\t_1234", invalid},
      {"Filename", "clip 20240131-0042.MP4", invalid},
      {"Filename", "clip 20240131-0042.mp3", invalid},
      {"Filename", "clip 20240131-042.mp4", invalid},
      {"Filename", "../20240131-0042.mp4", invalid},
      {"Directory", "Movies", "Enter an absolute macOS folder path."},
      {"Directory", "/no/such/folder", "The download folder does not exist or is inaccessible."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    // A new home for each case, so nothing made by one case can hide or cause a result in the
    // next.
    SaveFixture save;
    json request = save.request(10);
    request[c.field] = c.value;
    HostRun run = save.run(request, chunkFrame(videoBytes(10)) + frame(R"({"Finish":true})"));
    EXPECT_EQ(run.exitCode, 0);
    const std::string refusal = json{{"error", c.error}}.dump();
    EXPECT_THAT(run.frames(), ElementsAre(refusal));
    EXPECT_FALSE(exists(save.movies() + "/Telegram"));
    // Not even the lock file may appear, so the checks have to run before the state directory is
    // made.
    EXPECT_FALSE(exists(save.stateDir()));
  }
}

TEST(TelegramStream, AnExistingStatusOfAnyKindRefusesTheSave) {
  // What the status says does not matter, only that something has its name. The dangling link
  // covers a check that follows links: it would find no target and take the ID for unused.
  for (const char* kind : {"error", "running", "dangling link"}) {
    SCOPED_TRACE(kind);
    SaveFixture save;
    makeDirs(save.stateDir());
    if (std::string(kind) == "dangling link") {
      ASSERT_EQ(::symlink("/nowhere", save.state(".status").c_str()), 0);
    } else {
      writeText(save.state(".status"), json{{"state", kind}}.dump(), 0600);
    }
    HostRun run =
        save.run(save.request(10), chunkFrame(videoBytes(10)) + frame(R"({"Finish":true})"));
    EXPECT_EQ(run.frames(),
              std::vector<std::string>{
                  R"({"error":"This Telegram download has already been recorded."})"});
    // The sub-folders are made before the duplicate check.
    EXPECT_TRUE(exists(save.target()));
    // An empty folder shows the refusal came before any video file was left there, and the listing
    // below shows that no directory file was written.
    EXPECT_THAT(listDir(save.target()), IsEmpty());
    EXPECT_THAT(listDir(save.stateDir()),
                ElementsAre(std::string(kId) + ".lock", std::string(kId) + ".status"));
  }
}

TEST(TelegramStream, RecordedSaveIsFinalButAnAbortedOneMayBeRepeated) {
  SaveFixture save;
  const std::string data = videoBytes(kPiece + 3);
  // 524291 bytes go out as one full piece and one of 3 bytes. The same input serves the second and
  // third runs, so only the state left behind can explain their different replies.
  const std::string all = senderInput({piece(kPiece), piece(3), kFinish}, data);
  HostRun aborted = save.run(save.request(kPiece + 3),
                             senderInput({piece(kPiece), body(R"({"Abort":true})")}, data));
  EXPECT_EQ(aborted.frames(), (std::vector<std::string>{kReady, kOk}));
  save.expectNothingKept();

  HostRun saved = save.run(save.request(kPiece + 3), all);
  EXPECT_EQ(saved.frames(), (std::vector<std::string>{kReady, kOk, kOk, kSaved}));
  save.expectRecorded(data);

  // The refusal takes the place of the ready reply, so no piece is asked for. The checks after it
  // show that the first record is unchanged and that no numbered second copy was made.
  HostRun again = save.run(save.request(kPiece + 3), all);
  EXPECT_EQ(
      again.frames(),
      std::vector<std::string>{R"({"error":"This Telegram download has already been recorded."})"});
  save.expectRecorded(data);
  EXPECT_THAT(listDir(save.target()), ElementsAre(kFile));
}

// The number goes before the extension and starts at 2. The older file must keep its content, and
// the status must name the file that was really written, not the one requested.
TEST(TelegramStream, ATakenNameGetsTheNumberedVariant) {
  SaveFixture save;
  makeDirs(save.target());
  writeText(save.target() + "/" + kFile, "older video");
  const std::string data = videoBytes(10);
  HostRun run = save.run(save.request(10), senderInput({piece(10), kFinish}, data));
  EXPECT_EQ(run.frames(), (std::vector<std::string>{kReady, kOk, kSaved}));
  EXPECT_EQ(readText(save.target() + "/" + kFile), "older video");
  save.expectRecorded(data, "clip 20240131-0042 (2).mp4");
}

TEST(TelegramStream, UnwritableDirectoryFileTakesThePlacedVideoBack) {
  SaveFixture save;
  // A non-empty folder in the way of the directory file makes its rename fail.
  makeDirs(save.state(".directory") + "/blocker");
  const std::string data = videoBytes(10);
  HostRun run = save.run(save.request(10), senderInput({piece(10), kFinish}, data));
  // The failure shows only after the finish: the ready reply and the reply to the piece are as
  // usual, and the third is the error. By then the video has its final name, so the host has to
  // remove it again, and it must leave no status, which would block another try.
  ASSERT_EQ(run.frames().size(), 3u);
  EXPECT_EQ(run.frames()[1], kOk);
  EXPECT_THAT(run.reply(2).value("error", ""), StartsWith("rename "));
  EXPECT_THAT(listDir(save.target()), IsEmpty());
  EXPECT_THAT(listDir(save.stateDir()),
              ElementsAre(std::string(kId) + ".directory", std::string(kId) + ".lock"));
  EXPECT_THAT(listDir(save.state(".directory")), ElementsAre("blocker"));
}

// The browser ends a host by closing both ends of its pipes; the host must not
// die of SIGPIPE and must clean up at once.
TEST(TelegramStream, BrowserHangingUpMidTransferLeavesNothing) {
  struct Case {
    const char* name;
    std::string afterReaderClosed;  // sent once the reply pipe's reader is gone
    // A reply that cannot be written ends the host with 1, while input that merely stops, between
    // frames or inside one, is an ordinary end with 0.
    int exitCode;
  };
  // Three pieces long, so the transfer is still unfinished even when a case sends the second one.
  const std::string data = videoBytes(3 * kPiece);
  const Case cases[] = {
      // The {"ok"} for this piece cannot be written.
      {"PieceAfterReaderClosed", chunkFrame(data.substr(kPiece, kPiece)), 1},
      {"NothingMore", "", 0},
      {"HalfAFrame", chunkFrame(data.substr(kPiece, kPiece)).substr(0, 4000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the host, and so destroyed after it: the home folder outlasts the LiveHost
    // object that uses it.
    SaveFixture save;
    LiveHost host(save.home.path());
    ASSERT_TRUE(host.started());
    host.send(frame(save.request(3 * kPiece).dump()));
    // Waiting for each reply brings the host to a known point. Without it the pipes could close
    // before the first piece was on disk, and the test would no longer cover a hang-up in
    // mid-transfer.
    ASSERT_EQ(host.nextReply(), kReady);
    host.send(chunkFrame(data.substr(0, kPiece)));
    ASSERT_EQ(host.nextReply(), kOk);
    ASSERT_EQ(listDir(save.target()).size(), 1u);  // the .partial file

    // The reply pipe has to close before the next piece is sent; otherwise the host could still
    // deliver its reply and the write would not fail.
    host.closeOutput();
    host.send(c.afterReaderClosed);
    host.closeInput();
    // The wait is bounded, so a host that hangs fails the test instead of blocking it.
    std::optional<int> status = host.waitForExit(30);
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    // A death by SIGPIPE would show up here, as a signal and not as an exit code.
    ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), c.exitCode);
    save.expectNothingKept();
  }
}

// A streamed save raises the channel's pipe to 1 MiB before it asks for the
// pieces (where the system lets it: an unprivileged process up to
// pipe-max-size), so the sender need not wait while a piece is decoded.
// A status request leaves the pipe as the browser made it.
TEST(TelegramStream, TheChannelIsRaisedToOneMebibyteForTheSave) {
  long allowed = 1 << 20;
  if (::geteuid() != 0) {
    const std::string limit = readText("/proc/sys/fs/pipe-max-size");
    // The smaller value counts: with a limit of 524288, for example, that is all an unprivileged
    // host can get. Root is not bound by the limit and keeps the full 1048576.
    allowed = std::min(allowed, std::stol(limit));
  }
  SaveFixture save;
  LiveHost status(save.home.path());
  ASSERT_TRUE(status.started());
  const long usual = status.inputPipeBytes();
  if (usual < 0) GTEST_SKIP() << "this system's pipes tell no size and cannot be raised";
  status.send(frame(R"({"Action":"statusBatch"})"));
  // The size is read again only after the reply, when the request has certainly been handled.
  EXPECT_NE(status.nextReply(), "");
  EXPECT_EQ(status.inputPipeBytes(), usual);

  const std::string data = videoBytes(kPiece + 1);
  LiveHost host(save.home.path());
  ASSERT_TRUE(host.started());
  host.send(frame(save.request(kPiece + 1).dump()));
  ASSERT_EQ(host.nextReply(), kReady);
  // The ready reply has arrived, so the raise must already be done. The max covers a pipe that was
  // larger from the start, which must not shrink: from 65536 with 1048576 allowed, 1048576 is
  // expected.
  EXPECT_EQ(host.inputPipeBytes(), std::max(allowed, usual));
  // Both pieces and the finish go out without waiting for a reply in between; the host must still
  // answer each of them in order.
  host.send(chunkFrame(data.substr(0, kPiece)) + chunkFrame(data.substr(kPiece)) +
            frame(R"({"Finish":true})"));
  EXPECT_EQ(host.nextReply(), kOk);
  EXPECT_EQ(host.nextReply(), kOk);
  EXPECT_EQ(host.nextReply(), kSaved);
  host.closeInput();
  std::optional<int> ended = host.waitForExit(30);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  save.expectRecorded(data);
}

TEST(TelegramStream, ASecondSaveOfTheSameIdIsRefusedWhileTheFirstRuns) {
  SaveFixture save;
  const std::string staging = save.home / "Downloads/Quendra-Telegram";
  makeDirs(staging);
  // The staged file is complete and has the announced size, so the refusal of the second action
  // can only come from the lock.
  writeText(staging + "/" + kId + ".mp4", videoBytes(kPiece + 1));
  const json staged = {{"Action", "saveTelegramDownload"},
                       {"ID", kId},
                       {"Source", staging + "/" + kId + ".mp4"},
                       {"Directory", save.movies()},
                       {"Folder", kFolder},
                       {"Filename", kFile},
                       {"TotalBytes", kPiece + 1}};
  const std::string busy = R"({"error":"This Telegram file is already being saved."})";

  const std::string data = videoBytes(kPiece + 1);
  LiveHost first(save.home.path());
  ASSERT_TRUE(first.started());
  first.send(frame(save.request(kPiece + 1).dump()));
  ASSERT_EQ(first.nextReply(), kReady);
  first.send(chunkFrame(data.substr(0, kPiece)));
  ASSERT_EQ(first.nextReply(), kOk);

  // The first host now waits for its next piece with the lock held; a second
  // host that waited for the lock would never end.
  HostRun streamed = save.run(save.request(kPiece + 1), senderInput({piece(kPiece)}, data));
  EXPECT_EQ(streamed.frames(), std::vector<std::string>{busy});
  HostRun adopted = request(save.home.path(), staged.dump());
  EXPECT_EQ(adopted.frames(), std::vector<std::string>{busy});
  EXPECT_EQ(listDir(save.target()).size(), 1u);  // only the first host's .partial

  // The first host carries on after both refusals, which shows that they touched neither its
  // partial file nor its lock. The last piece is the one byte still due.
  first.send(chunkFrame(data.substr(kPiece)) + frame(R"({"Finish":true})"));
  EXPECT_EQ(first.nextReply(), kOk);
  EXPECT_EQ(first.nextReply(), kSaved);
  first.closeInput();
  std::optional<int> status = first.waitForExit(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  save.expectRecorded(data);
  // One file under the plain name: neither refused request left a numbered copy or a partial file.
  EXPECT_THAT(listDir(save.target()), ElementsAre(kFile));
}

}  // namespace
}  // namespace vornelle::testing
