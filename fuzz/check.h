// A failed property aborts the run with its reason, so libFuzzer keeps the
// input that broke it as a crash artefact.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

// A folder for this fuzzing process, made on first use and removed at exit.
// A plain buffer, so the exit handler never sees a destroyed string.
inline std::string fuzzScratchFolder() {
  static char path[] = "/tmp/vornelle-fuzz-XXXXXX";
  static const bool made = [] {
    FUZZ_CHECK(::mkdtemp(path) != nullptr);
    std::atexit([] { vornelle::removeTree(path); });
    return true;
  }();
  (void)made;
  return path;
}
