// Runs the built vornelle-client with a temporary HOME, for its commands that
// read the user's setup (doctor, list).
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_harness.h"

namespace vornelle::testing {

inline std::string clientPath() { return VORNELLE_CLIENT_PATH; }

// `search` is the client's PATH: an empty folder keeps the machine's own
// tools out of its tool lookup.
inline HostRun runClient(const std::string& home, const std::vector<std::string>& args,
                         const std::string& search) {
  HostOptions options;
  options.program = clientPath();
  options.args = args;
  options.env = {{"HOME", home}, {"PATH", search}};
  return runHost(options);
}

// The output of a --json command; a discarded value when it is no JSON.
inline nlohmann::json jsonOutput(const HostRun& run) {
  return nlohmann::json::parse(run.out, nullptr, false);
}

// yt-dlp's version: the release date, `daysAgo` days before today.
inline std::string ytDlpVersion(int daysAgo) {
  using namespace std::chrono;
  const year_month_day date{floor<days>(system_clock::now()) - days(daysAgo)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d.%02u.%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// Stand-ins that answer as the real programs do (shell built-ins only: they
// may run with a PATH of our folders alone). Deno's --version:
inline std::string fakeDeno(const std::string& version) {
  return "echo 'deno " + version + " (stable, release, aarch64-apple-darwin)'\n";
}
// yt-dlp's --version, and its debug header for --ignore-config -v without an
// address, whose "JS runtimes" line names the deno on its PATH, as yt-dlp
// looks for it; then `rest` for any other command line.
inline std::string fakeYtDlp(const std::string& version, const std::string& rest = "") {
  return "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n" +
         "if [ \"$*\" = '--ignore-config -v' ]; then\n"
         "  r=none\n"
         "  if d=$(command -v deno); then\n"
         "    r=deno-$(\"$d\" --version | { read -r _ v _; echo \"$v\"; })\n"
         "  fi\n"
         "  echo \"[debug] JS runtimes: $r\" >&2\n"
         "  echo 'yt-dlp: error: You must provide at least one URL.' >&2; exit 2\n"
         "fi\n" +
         rest;
}

// Sets a file's access and modification times `seconds` into the past.
inline void setAge(const std::string& path, time_t seconds) {
  const time_t when = std::time(nullptr) - seconds;
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

}  // namespace vornelle::testing
