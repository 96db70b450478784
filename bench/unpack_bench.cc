// The worst archives the unpacking accepts, timed: every limit used up
// (50,000 entries, 10,000 links) with the work made as costly as the rules
// allow. "links": each link's text walks 200 folders down and back up
// (1,000 characters) before it names the link before it, in chains of 32,
// the most one lookup may follow. "deep": files 200 folders down, in two
// branches that part at the top, taken in turn. Archives are made with
// tests/common/zip_tool.py; each is unpacked once, and its wall and CPU
// time printed.
// Usage: vornelle-unpack-bench [scratch folder]
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/subprocess.h"
#include "updates/archive_extract.h"

namespace {

using namespace vornelle;

constexpr int kDepth = 200;

std::string walk() {
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "d/";
  for (int i = 0; i < kDepth; ++i) text += "../";
  return text;
}

// The archive's entries as zip_tool.py reads them, one JSON list.
std::string entries(bool links) {
  std::string deep;
  for (int i = 0; i < kDepth - 2; ++i) deep += "d/";
  std::string out = R"([{"name":"yt-dlp_macos","data":"#!/bin/sh\n","mode":493},)";
  out += R"({"name":")" + deep + R"(d/d/","type":"dir"})";
  const std::string down = walk();
  uint64_t count = 2, made = 0;
  for (; links && made < kDirectoryBuildLimits.links; ++made, ++count) {
    const std::string target = made % 32 == 0 ? "yt-dlp_macos" : "l" + std::to_string(made - 1);
    out += R"(,{"name":"l)" + std::to_string(made) + R"(","type":"link","data":")" + down + target +
           "\"}";
  }
  for (uint64_t i = 0; count < kDirectoryBuildLimits.entries; ++i, ++count) {
    out += R"(,{"name":")" + std::string(i % 2 ? "a/" : "b/") + deep + "f" + std::to_string(i) +
           R"(","data":""})";
  }
  return out + "]";
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string scratch = argc > 1 ? argv[1] : "/tmp";
  auto folder = createUniqueFolder(scratch, "vornelle-unpack-bench-", 0700);
  if (!folder) return 1;
  for (const bool links : {true, false}) {
    const std::string name = links ? "links" : "deep";
    const std::string archive = joinPath(*folder, name + ".zip");
    ProcessOptions make;
    make.program = "/usr/bin/python3";
    make.args = {BENCH_ZIP_TOOL, "entries", archive, "-"};
    make.pipeStdin = true;
    auto made = runProcess(make, std::chrono::minutes(10), entries(links));
    if (!made || !made->status.success()) {
      std::fprintf(stderr, "zip_tool.py could not make %s\n", archive.c_str());
      return 1;
    }
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const Status unpacked = unpackZip(archive, joinPath(*folder, name));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("%-6s %s  %.2f s wall, %.2f s CPU\n", name.c_str(),
                unpacked ? "unpacked" : unpacked.error().text().c_str(), wall.count(),
                cpuSeconds() - cpu);
  }
  removeTree(*folder);
  return 0;
}
