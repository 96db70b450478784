// A failed property aborts the run with its reason, so libFuzzer keeps the
// input that broke it as a crash artefact.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__,     \
                   __LINE__);                                                         \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
