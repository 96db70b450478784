// vornelle-client: talks to a vornelle-host the way the browser does, for
// extension developers, demos, tests and benchmarks.
//
//   vornelle-client [options] send [JSON]           one request (JSON from stdin if absent)
//   vornelle-client [options] download URL [--directory DIR] [--title T] [--follow]
//   vornelle-client [options] follow ID...          progress bars until every download ends
//   vornelle-client [options] telegram-stream FILE --id ID --directory DIR
//       --folder F --filename N [--no-wait]
//   vornelle-client [options] telegram-stage FILE --id ID --directory DIR
//       --folder F --filename N
//   vornelle-client doctor [--json]                 what is wrong with this user's setup
//   vornelle-client list [--json]                   every download the state folder holds
//   vornelle-client log ID-or-number                what yt-dlp said about a failed download
//   vornelle-client uninstall [--yes] [--stop-downloads]   remove Vornelle from this Mac
//   vornelle-client [--host PATH] update [--check | --rollback]   bring yt-dlp up to date
//   vornelle-client set max-downloads N             how many downloads run at once (1 to 16)
//   vornelle-client set quality compatible|best     the picture: one a Mac plays as it comes,
//                                                   or the highest resolution, converted
//
// Options: --host PATH (default: vornelle-host beside this program),
//          --origin ORIGIN (default: the first allowed origin of this build).
// Replies are printed on standard output as JSON, one per line; progress
// bars and errors go to standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "doctor.h"
#include "download_list.h"
#include "install/uninstaller.h"
#include "protocol/frame.h"
#include "settings_command.h"
#include "state/state_store.h"
#include "state/user_settings.h"
#include "update_command.h"

namespace {

using namespace vornelle;

// The raw size of one piece. Base64 turns it into 699052 characters, so the message sent for a
// full piece is about a third larger than this.
constexpr size_t kPieceBytes = 524288;

const char kUsage[] =
    "usage: vornelle-client [--host PATH] [--origin ORIGIN] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  send [JSON]                 send one request (JSON from standard input if absent)\n"
    "  download URL [--directory DIR] [--title TITLE] [--follow]\n"
    "                              start a download; --follow draws its progress\n"
    "  follow ID...                poll statusBatch and draw progress until all end\n"
    "  telegram-stream FILE --id ID --directory DIR --folder NAME --filename NAME [--no-wait]\n"
    "                              stream FILE in 512 KiB pieces (receiveTelegramDownload);\n"
    "                              --no-wait sends every piece without waiting for acks\n"
    "  telegram-stage FILE --id ID --directory DIR --folder NAME --filename NAME\n"
    "                              copy FILE into DIR/Quendra-Telegram and ask for the\n"
    "                              staged save (saveTelegramDownload)\n"
    "  doctor [--json]             check the browser registrations, the host, the tools,\n"
    "                              the state folder, the downloads and ~/Downloads;\n"
    "                              exit status 1 when a check failed\n"
    "  list [--json]               every download in the state folder, newest first\n"
    "  log ID-or-number            the last lines yt-dlp wrote for a failed download (its ID,\n"
    "                              the first digits of it that list shows, or its number)\n"
    "  uninstall [--yes] [--stop-downloads]\n"
    "                              remove Vornelle from this Mac, as uninstall.command does;\n"
    "                              asks first unless --yes; --stop-downloads cancels running\n"
    "                              downloads (else it asks, or refuses with --yes)\n"
    "  update [--check | --rollback]\n"
    "                              fetch, verify and install the newest yt-dlp release now;\n"
    "                              --check only says whether a newer one is offered,\n"
    "                              --rollback puts the yt-dlp before the last update back\n"
    "  set max-downloads N         let N downloads (1 to 16, 3 unless set) run at once;\n"
    "                              the others wait their turn\n"
    "  set quality compatible|best the picture the downloads ask for:\n"
    "                              compatible (the default) asks first for streams a Mac\n"
    "                              plays without conversion, H.264 (or HEVC) video and AAC\n"
    "                              sound: on most sites up to 1080p, nothing re-encoded;\n"
    "                              best chooses the picture by resolution first, even where\n"
    "                              only VP9 or AV1 offers it, and converts it to a codec\n"
    "                              QuickTime plays\n"
    "\n"
    "Replies are printed as JSON lines on standard output.\n";

// One set of options for all commands. The parser does not check which option belongs to which
// command, so a command simply leaves the ones it has no use for unread.
struct Options {
  std::string host;
  std::string origin;
  std::string command;
  std::vector<std::string> positional;
  // Options with a value that have no field of their own, keyed without the dashes: "--title T" is
  // stored as named["title"] = "T".
  std::map<std::string, std::string> named;
  bool follow = false;
  bool noWait = false;
  bool json = false;
  bool yes = false;
  bool stopDownloads = false;
  bool check = false;
  bool rollback = false;
};

// std::exit does not unwind the stack, so a local Host is not finished on this way out. Where the
// host should be closed and waited for first, use giveUp.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "vornelle-client: %s\n", text.c_str());
  std::exit(1);
}

// If the program's own path is unknown, the bare name is used. Host tests it with access, which
// looks in the current directory and not along PATH.
std::string defaultHost() {
  auto self = executablePath();
  if (!self) return "vornelle-host";
  return joinPath(parentPath(*self), "vornelle-host");
}

// Options may stand before or after the command: the first word that is not an option becomes the
// command, and later ones become its positional words.
Options parse(int argc, char** argv) {
  Options o;
  o.host = defaultHost();
  o.origin = std::string(config::kAllowedOrigins[0]);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves `i` on to the value, so the loop does not see that word again. The value is taken as
    // it is, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--origin") {
      o.origin = value();
    } else if (arg == "--follow") {
      o.follow = true;
    } else if (arg == "--no-wait") {
      o.noWait = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--yes") {
      o.yes = true;
    } else if (arg == "--stop-downloads") {
      o.stopDownloads = true;
    } else if (arg == "--check") {
      o.check = true;
    } else if (arg == "--rollback") {
      o.rollback = true;
    } else if (arg.rfind("--", 0) == 0) {
      // Has to come after the flags above: this branch takes the next word as a value, and a flag
      // such as --follow would swallow the word behind it.
      o.named[arg.substr(2)] = value();
    } else if (o.command.empty()) {
      o.command = arg;
    } else {
      o.positional.push_back(arg);
    }
  }
  // A missing command exits with 2, as an unknown one does in main; die uses 1.
  if (o.command.empty()) {
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  return o;
}

// An empty value counts as missing, so --id "" is refused as well.
std::string need(const Options& o, const std::string& name) {
  auto it = o.named.find(name);
  if (it == o.named.end() || it->second.empty()) die("missing --" + name);
  return it->second;
}

// One host process, with the channel on two pipes.
class Host {
 public:
  Host(const std::string& program, const std::string& origin) {
    // Checked before the start so that a wrong path gets the hint about --host.
    if (::access(program.c_str(), X_OK) != 0) {
      die("cannot run the host " + program + " (build it, or pass --host PATH)");
    }
    ProcessOptions options;
    options.program = program;
    options.args = {origin};
    options.pipeStdin = true;
    options.pipeStdout = true;
    options.pipeStderr = false;
    auto started = startProcess(options);
    if (!started) die(started.error().text());
    child_ = std::move(started).value();
  }
  // False when the host has closed its input. This relies on main ignoring SIGPIPE; otherwise the
  // write would end the client before it could read or report anything.
  bool send(const std::string& body) {
    return writeAll(child_.stdinPipe.get(), encodeFrame(body), "host input").ok();
  }
  // The next reply, or nothing when the host closed its output.
  std::optional<std::string> receive() {
    auto body = readFrame(child_.stdoutPipe.get());
    if (!body) return std::nullopt;
    return std::move(body).value();
  }
  void closeInput() { child_.stdinPipe.reset(); }
  // The order matters. Closing the input tells the host that no more requests come, and closing
  // the output keeps it from blocking on replies nobody reads; waiting before that could leave
  // both sides waiting for each other. The result is 0 for success and 1 for anything else, not
  // the host's own exit code.
  int finish() {
    closeInput();
    child_.stdoutPipe.reset();
    auto status = child_.wait();
    return status && status->success() ? 0 : 1;
  }

 private:
  ChildProcess child_;
};

int giveUp(Host& host) {
  host.finish();
  return 1;
}

// The last argument turns exceptions off, so text that is not JSON comes back as a discarded value
// and ends as nothing here.
std::optional<nlohmann::json> parseReply(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// One request, one reply.
std::optional<nlohmann::json> ask(const Options& o, const nlohmann::json& request) {
  // Each call starts a host of its own and ends it before the reply is looked at, so the process
  // is waited for whether or not it answered. An empty result means no reply, which is reported
  // here, or a reply that is not JSON, which is not.
  Host host(o.host, o.origin);
  if (!host.send(request.dump())) die("the host did not take the request");
  auto reply = host.receive();
  int status = host.finish();
  if (!reply) {
    std::fprintf(stderr, "vornelle-client: the host ended without a reply (exit %d)\n", status);
    return std::nullopt;
  }
  return parseReply(*reply);
}

std::string bar(double percent, int width = 30) {
  // Rounds to the nearest cell: 45% at width 30 gives 13.5 + 0.5, so 14 "#" and 16 ".". Both
  // clamps guard the string lengths below, because a negative count cast to size_t would be
  // enormous.
  int filled = static_cast<int>(percent / 100.0 * width + 0.5);
  if (filled > width) filled = width;
  if (filled < 0) filled = 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

std::string megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Polls statusBatch twice a second and redraws one line per download.
int follow(const Options& o, const std::vector<std::string>& ids) {
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  size_t drawn = 0;
  nlohmann::json last;
  for (;;) {
    auto reply = ask(o, {{"Action", "statusBatch"}, {"IDs", ids}});
    if (!reply) return 1;
    if (reply->contains("error")) {
      std::cout << reply->dump() << std::endl;
      return 1;
    }
    // If the reply object has no "statuses", this is null: `contains` is then false for every ID,
    // the loop ends after this round and the status is 1.
    const auto& statuses = (*reply)["statuses"];
    // Moves the cursor up over the lines of the last round so that the new ones overwrite them;
    // with three IDs that is three lines. The first round has nothing to go back over.
    if (tty && drawn > 0) std::fprintf(stderr, "\x1b[%zuA", drawn);
    bool running = false;
    for (const auto& id : ids) {
      // An ID the host does not mention gets an empty object, and with it the defaults "unknown"
      // and 0. As "unknown" is not "running", such an ID cannot keep the loop going.
      const auto& s = statuses.contains(id) ? statuses[id] : nlohmann::json::object();
      std::string state = s.value("state", "unknown");
      double progress = s.value("progress", 0.0);
      running = running || state == "running";
      std::string line = id.substr(0, 8) + " " + bar(progress) + " ";
      char percent[16];
      std::snprintf(percent, sizeof percent, "%5.1f%%", progress);
      line += percent;
      int64_t bytes = state == "done" ? s.value("totalBytes", int64_t{0})
                                      : s.value("downloadedBytes", int64_t{0});
      line += " " + megabytes(bytes) + " " + state;
      if (s.contains("message")) line += ": " + s["message"].get<std::string>();
      // The escape clears the old line first, so a shorter text leaves no remains of a longer one.
      // Without a terminal, running downloads are skipped, which keeps a log from filling with two
      // lines a second for each of them.
      if (tty || state != "running") std::fprintf(stderr, "\x1b[2K%s\n", line.c_str());
    }
    // Stays 0 without a terminal, so no cursor movement ends up in a file or pipe.
    drawn = tty ? ids.size() : 0;
    last = statuses;
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cout << last.dump() << std::endl;
  for (const auto& id : ids) {
    if (!last.contains(id) || last[id].value("state", "") != "done") return 1;
  }
  return 0;
}

int sendCommand(const Options& o) {
  std::string text;
  if (!o.positional.empty()) {
    text = o.positional[0];
  } else {
    // Standard input is mostly a pipe: read as it comes, not as a file.
    if (auto read =
            readOpenFile(STDIN_FILENO, "standard input", SIZE_MAX, ReadEnd::atEmptyRead, &text);
        !read) {
      die(read.error().text());
    }
  }
  // Checked before any host is started. Beyond being an object the request is passed on as given,
  // so requests the host should refuse can be tried too.
  auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) die("the request is not a JSON object");
  auto reply = ask(o, request);
  if (!reply) return 1;
  std::cout << reply->dump() << std::endl;
  // An error reply is still printed as JSON on standard output; the exit status is what tells a
  // script about it.
  return reply->contains("error") ? 1 : 0;
}

int downloadCommand(const Options& o) {
  if (o.positional.size() != 1) die("download needs exactly one URL");
  nlohmann::json request = {{"Action", "download"}, {"URL", o.positional[0]}};
  // Optional keys are left out when the option was not given, so the host can tell "absent" from
  // an empty text.
  if (o.named.count("directory")) request["Directory"] = o.named.at("directory");
  if (o.named.count("title")) request["Title"] = o.named.at("title");
  auto reply = ask(o, request);
  if (!reply) return 1;
  std::cout << reply->dump() << std::endl;
  if (reply->contains("error")) return 1;
  if (!o.follow) return 0;
  // Without --follow the command has returned by now. The progress is then polled by the ID the
  // host assigned, not by the URL.
  return follow(o, {(*reply)["id"].get<std::string>()});
}

// Shared by both Telegram commands, which differ in the action and in what they add afterwards.
// Each `need` ends the program if its option is missing.
nlohmann::json telegramRequest(const Options& o, const char* action, int64_t size) {
  return {{"Action", action},
          {"ID", need(o, "id")},
          {"Directory", need(o, "directory")},
          {"Folder", need(o, "folder")},
          {"Filename", need(o, "filename")},
          {"TotalBytes", size}};
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file is accepted. Folders and pipes are refused:
  // their size does not say how many bytes a read will deliver.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) die("cannot read " + path);
  return st.st_size;
}

// The whole exchange runs over one host: the request, a reply that it is ready, the pieces with
// one acknowledgement each, the finish message and a last reply. Replies share one pipe, so they
// must be read in exactly that order.
int telegramStream(const Options& o) {
  if (o.positional.size() != 1) die("telegram-stream needs one FILE");
  const std::string path = o.positional[0];
  const int64_t size = fileSize(path);
  auto file = openFile(path, O_RDONLY);
  if (!file) die(file.error().text());

  Host host(o.host, o.origin);
  // Reads one reply and tells whether the exchange may go on. A closed channel, text that is not
  // JSON and an "error" reply all give false, and the latter two are printed as they came.
  auto expect = [&](const char* what) -> bool {
    auto reply = host.receive();
    if (!reply) {
      std::fprintf(stderr, "\nvornelle-client: the host closed the channel before %s\n", what);
      return false;
    }
    auto parsed = parseReply(*reply);
    if (!parsed || parsed->contains("error")) {
      std::fprintf(stderr, "\n");
      std::cout << *reply << std::endl;
      return false;
    }
    // The label doubles as a switch: the reply is printed only when the caller passes exactly "the
    // end". Changing that text at the call below would silently drop the final reply from the
    // output.
    if (std::string(what) == "the end") std::cout << *reply << std::endl;
    return true;
  };
  if (!host.send(telegramRequest(o, "receiveTelegramDownload", size).dump()) ||
      !expect("it was ready")) {
    return giveUp(host);
  }
  std::vector<char> piece(kPieceBytes);
  int64_t sent = 0;
  size_t unacknowledged = 0;
  // Counts against the size announced in the request. A file of 1200000 bytes normally goes out as
  // two full pieces and one of 151424. An empty file skips the loop, and with it the division by
  // `size`, and goes straight to the finish message.
  while (sent < size) {
    ssize_t n = ::read(file->get(), piece.data(), piece.size());
    // A read of 0 bytes is an error here too: the file has become shorter than the size the host
    // was told.
    if (n <= 0) die("cannot read " + path);
    // The JSON can be put together by hand because base64 has no character that would need
    // escaping.
    std::string body = "{\"Chunk\":\"" +
                       base64Encode(std::string_view(piece.data(), static_cast<size_t>(n))) + "\"}";
    // Leaves the loop without giving up, so that replies the host wrote before it closed its
    // input, such as the reason, can still be read below.
    if (!host.send(body)) break;
    sent += n;
    ++unacknowledged;
    // With waiting, the count is back at 0 after every piece. With --no-wait it grows by one per
    // piece, and the loop after the finish message reads all those acknowledgements.
    if (!o.noWait) {
      if (!expect("acknowledging a piece")) return giveUp(host);
      --unacknowledged;
    }
    double percent = 100.0 * static_cast<double>(sent) / static_cast<double>(size);
    std::fprintf(stderr, "\r%s %5.1f%% %s", bar(percent).c_str(), percent, megabytes(sent).c_str());
  }
  std::fprintf(stderr, "\n");
  // The result can be ignored: if the host is gone, the next `expect` finds the channel closed and
  // reports it.
  host.send("{\"Finish\":true}");
  // Every outstanding acknowledgement has to be taken off the pipe first; otherwise one of them
  // would be mistaken for the final reply.
  for (; unacknowledged > 0; --unacknowledged) {
    if (!expect("acknowledging a piece")) return giveUp(host);
  }
  bool ok = expect("the end");
  host.finish();
  return ok ? 0 : 1;
}

// Unlike telegramStream, this sends no file content through the channel: it puts a copy into the
// staging folder and hands the host the path in "Source". The copy is named after the ID, keeping
// the extension of FILE.
int telegramStage(const Options& o) {
  if (o.positional.size() != 1) die("telegram-stage needs one FILE");
  const std::string path = o.positional[0];
  const int64_t size = fileSize(path);
  const std::string staging = joinPath(need(o, "directory"), "Quendra-Telegram");
  if (auto made = makeDirs(staging, 0755); !made) die(made.error().text());
  const std::string staged = joinPath(staging, need(o, "id") + extensionOf(path));
  // The whole file is held in memory, so a large one needs that much room.
  auto content = readFile(path);
  if (!content) die(content.error().text());
  {
    // Truncating matters when an ID is used again: without it, a longer earlier copy would leave
    // its tail behind the new content. The block ends the handle's life before the request goes
    // out.
    auto out = openFile(staged, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) die(out.error().text());
    if (auto written = writeAll(out->get(), *content, staged); !written)
      die(written.error().text());
  }
  nlohmann::json request = telegramRequest(o, "saveTelegramDownload", size);
  request["Source"] = staged;
  auto reply = ask(o, request);
  if (!reply) return 1;
  std::cout << reply->dump() << std::endl;
  return reply->contains("error") ? 1 : 0;
}

// The user's home folder, where the host keeps its state and the browsers
// their registrations.
std::string home() {
  const char* home = std::getenv("HOME");
  // Empty is refused like unset, since paths built on it would not point into the user's home
  // folder.
  if (home == nullptr || *home == '\0') die("HOME is not set");
  return home;
}

int setCommand(const Options& o) { return runSetCommand(stateDirFor(home()), o.positional); }

int doctorCommand(const Options& o) {
  // Works from the home folder alone; --host and --origin have no influence on the checks.
  auto results = runChecks(home());
  printChecks(results, o.json, !o.json && ::isatty(STDOUT_FILENO) != 0, stdout);
  return doctorExitStatus(results);
}

// A yes from the user on standard input; no answer is a no.
bool confirmed(const char* question) {
  std::printf("%s [y/N] ", question);
  // The question ends without a newline, so it could sit in the output buffer while the program
  // already waits for the answer.
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) answer.clear();
  std::printf("\n");
  // Just the first letter counts: "yes" and "Y" agree, while an empty line or the end of input
  // declines.
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Can ask twice: once before anything is touched, and again if downloads turn out to be running.
// With --yes neither question is asked, and running downloads are stopped only if --stop-downloads
// was given too.
int uninstallCommand(const Options& o) {
  const std::string user = home();
  if (!o.yes && !confirmed("Remove Vornelle from this Mac (your videos stay)?")) {
    std::printf("Nothing was removed.\n");
    return 1;
  }
  UninstallReport report = uninstall(user, stateDirFor(user), o.stopDownloads);
  if (report.running > 0 && !o.yes) {
    // Printed before the second question so that the user sees what is still running. Declining
    // returns a status of its own, which scripts can tell from a plain failure.
    printUninstallReport(report, stdout);
    if (!confirmed(report.running == 1 ? "Cancel it and remove Vornelle?"
                                       : "Cancel them and remove Vornelle?")) {
      return kUninstallDownloadsRunning;
    }
    // Replaces the first report, so the line below prints the outcome of this second attempt.
    report = uninstall(user, stateDirFor(user), /*stopDownloads=*/true);
  }
  return printUninstallReport(report, stdout);
}

}  // namespace

// SIGPIPE is ignored before anything else, so writing to a host that has ended gives an error the
// commands can handle instead of killing the client. After that one command runs, and its return
// value is the exit status.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  if (o.command == "send") return sendCommand(o);
  if (o.command == "download") return downloadCommand(o);
  if (o.command == "follow") {
    if (o.positional.empty()) die("follow needs at least one download ID");
    return follow(o, o.positional);
  }
  if (o.command == "telegram-stream") return telegramStream(o);
  if (o.command == "telegram-stage") return telegramStage(o);
  if (o.command == "doctor") return doctorCommand(o);
  // This and log, doctor, uninstall and set work on the user's files directly; no Host is created
  // for them.
  if (o.command == "list") return listCommand(stateDirFor(home()), o.json, stdout);
  if (o.command == "log") {
    if (o.positional.size() != 1) die("usage: vornelle-client log ID-or-number");
    return logCommand(stateDirFor(home()), o.positional[0], stdout);
  }
  if (o.command == "uninstall") return uninstallCommand(o);
  if (o.command == "set") return setCommand(o);
  if (o.command == "update") {
    // Refused here because the request below can carry just one of the two, and --check would win
    // without a word.
    if (o.check && o.rollback) die("update takes --check or --rollback, not both");
    return runUpdateCommand(o.host, o.check      ? UpdateRequest::check
                                    : o.rollback ? UpdateRequest::rollback
                                                 : UpdateRequest::update);
  }
  std::fprintf(stderr, "vornelle-client: unknown command %s\n\n%s", o.command.c_str(), kUsage);
  return 2;
}
